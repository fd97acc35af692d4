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

build_bench_program() {  # <target>: the benchmark tree (release, no tests) with one of its programs
  # On Debian 12 this installs what is missing. Other systems are what the verifications are for:
  # there scripts/deps only lists the packages, and the build says if one is missing.
  "$ROOT/scripts/deps" || echo "$(basename "$0"): going on with the packages this system has" >&2
  cmake -S "$ROOT" -B "$ROOT/build-bench" -DSORVANTEL_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$ROOT/build-bench" --target "$1" --parallel "$JOBS"
}
