# fish completion for lumenveil-rig(1)
set -l commands reset show plug unplug lid mirror sleep wake set unset
complete -c lumenveil-rig -f
complete -c lumenveil-rig -n "not __fish_seen_subcommand_from $commands" -a reset -d 'Start afresh'
complete -c lumenveil-rig -n "not __fish_seen_subcommand_from $commands" -a show -d 'Print the rig'
complete -c lumenveil-rig -n "not __fish_seen_subcommand_from $commands" -a plug -d 'Connect a monitor'
complete -c lumenveil-rig -n "not __fish_seen_subcommand_from $commands" -a unplug -d 'Disconnect a monitor'
complete -c lumenveil-rig -n "not __fish_seen_subcommand_from $commands" -a lid -d 'Open or close the lid'
complete -c lumenveil-rig -n "not __fish_seen_subcommand_from $commands" -a mirror -d 'Mirror the displays'
complete -c lumenveil-rig -n "not __fish_seen_subcommand_from $commands" -a sleep -d 'Put the system to sleep'
complete -c lumenveil-rig -n "not __fish_seen_subcommand_from $commands" -a wake -d 'Wake the system'
complete -c lumenveil-rig -n "not __fish_seen_subcommand_from $commands" -a set -d 'Change a field'
complete -c lumenveil-rig -n "not __fish_seen_subcommand_from $commands" -a unset -d 'Remove a field'
complete -c lumenveil-rig -n '__fish_seen_subcommand_from reset' -a 'laptop desk'
complete -c lumenveil-rig -n '__fish_seen_subcommand_from lid' -a 'open closed unknown'
complete -c lumenveil-rig -n '__fish_seen_subcommand_from mirror' -a 'on off'
complete -c lumenveil-rig -n '__fish_seen_subcommand_from unplug' -a --all
complete -c lumenveil-rig -n '__fish_seen_subcommand_from plug' -l vendor -x -d 'The PNP vendor code'
complete -c lumenveil-rig -n '__fish_seen_subcommand_from plug' -l model -x -d 'The product code'
complete -c lumenveil-rig -n '__fish_seen_subcommand_from plug' -l serial -x -d 'The serial number'
complete -c lumenveil-rig -n '__fish_seen_subcommand_from plug' -l name -x -d "The monitor's name"
complete -c lumenveil-rig -n '__fish_seen_subcommand_from plug' -l no-framebuffer -d 'No framebuffer service'
complete -c lumenveil-rig -n '__fish_seen_subcommand_from plug' -l main -d 'Make it the main display'
