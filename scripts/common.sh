# Shared by the scripts: where the trees live and how they are configured and built.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# Compile jobs at once (and tests at once in scripts/test): all processors unless JOBS is set.
JOBS="${JOBS:-$(nproc)}"

configure() {  # <build dir> [cmake options...]
  local dir="$1"; shift
  cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
}

configure_and_build() {  # <build dir> [cmake options...]
  configure "$@"
  cmake --build "$1" --parallel "$JOBS"
}
