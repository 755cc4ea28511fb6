# Sourced by the build scripts: compiles go through ccache, whose cache lives outside the checkout,
# once per machine (as the wlroots test peer does), so that a clean clone builds in minutes once
# any checkout of the same sources has been built here. Paths below the checkout are hashed
# relative to it, so clones in other folders share the cache.
if [ "$(id -u)" -eq 0 ]; then
    export CCACHE_DIR=/var/cache/lumenveil-ccache
else
    export CCACHE_DIR=${XDG_CACHE_HOME:-$HOME/.cache}/lumenveil-ccache
fi
CCACHE_BASEDIR=$(pwd)
export CCACHE_BASEDIR CCACHE_NOHASHDIR=1
# The arguments that make a new build folder compile through the cache.
compiler_cache_arguments=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
