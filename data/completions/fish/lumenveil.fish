# fish completion for lumenveil(1): one option a call
complete -c lumenveil -f
complete -c lumenveil -l status -d 'Print the display status as JSON'
complete -c lumenveil -l restore -d 'Switch the built-in display back on'
complete -c lumenveil -l set -x -a 'on off' -d 'Switch the built-in display once'
complete -c lumenveil -l toggle -d 'Ask the app to switch the built-in display'
complete -c lumenveil -l keep-screen-on -x -a 'on off' -d 'Ask the app to keep the screens on'
complete -c lumenveil -l quit -d 'Ask the app to quit'
complete -c lumenveil -l brightness-status -d "Print the external monitor's brightness"
complete -c lumenveil -l brightness-set -x -d "Set the external monitor's brightness (0 to 1)"
complete -c lumenveil -l brightness-up -d 'Ask the app to step the external brightness up'
complete -c lumenveil -l brightness-down -d 'Ask the app to step the external brightness down'
complete -c lumenveil -l fine -d 'With --brightness-up or --brightness-down: a fine step'
complete -c lumenveil -l help -d 'Show the options'
complete -c lumenveil -l version -d 'Show the version'
