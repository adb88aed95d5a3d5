#!/usr/bin/env bash
# Checks that nothing outside the platform seam reaches the system directly:
#  - every #include <...> under emitter/ outside the Linux path's files
#    (src/platform/linux.cpp, src/platform/cpu_limit.cpp) names a standard header,
#    <pthread.h> in the standard path's file, or <windows.h> in the Windows path's;
#  - when NM and object files are given, only the seam's objects reference
#    the system calls and libc entry points the Linux path uses, or the
#    Windows calls the Windows path makes.
#   platform_seam.sh SOURCE [NM OBJECT...]
set -euo pipefail
source=${1:?usage: platform_seam.sh SOURCE [NM OBJECT...]}
shift

fail=0
complain() {
  echo "platform seam: $*" >&2
  fail=1
}

# The C++ library's headers the library uses or may use, and the Itanium
# ABI's <cxxabi.h> (GCC's and Clang's, on every system they serve).
allowed=" algorithm any array atomic bit cerrno charconv chrono climits compare concepts
  condition_variable cstddef cstdint cstdio cstdlib cstring ctime cxxabi.h exception
  functional initializer_list iterator limits memory mutex new optional ratio shared_mutex
  span stdexcept string string_view system_error thread tuple type_traits typeinfo
  unordered_map utility variant vector "

checked=0
while IFS= read -r file; do
  relative=${file#"$source"/}
  case "$relative" in
    emitter/src/platform/linux.cpp | emitter/src/platform/cpu_limit.cpp) continue ;;
  esac
  checked=$((checked + 1))
  while IFS= read -r header; do
    case "$relative:$header" in
      emitter/src/platform/std.cpp:pthread.h) continue ;;
      emitter/src/platform/windows.cpp:windows.h) continue ;;
    esac
    case "$allowed" in
      *" $header "* | *"
  $header "* | *" $header
"*) ;;
      *) complain "$relative includes <$header>, which is not a standard header" ;;
    esac
  done < <(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*<([^>]+)>.*/\1/p' "$file")
done < <(find "$source/emitter" -name '*.h' -o -name '*.cpp' | sort)
[ "$checked" -gt 10 ] || complain "only $checked files found under $source/emitter"

if [ "$#" -gt 0 ]; then
  nm_tool=$1
  shift
  # What the Linux path calls; std::thread and std::mutex reach pthreads
  # from anywhere, through the standard library's own inline code. Then the
  # Windows path's calls, as mingw-w64 names them: __imp_ for those its
  # headers import from a DLL.
  direct='^(syscall|prctl|sched_getaffinity|__sched_cpucount|sched_yield|gettid|pthread_getcpuclockid|pthread_atfork|pthread_setname_np|clock_gettime|open|open64|openat|read|close|sysconf|__open_2|__open64_2|__openat_2|__read_chk)$'
  windows='^(__imp_)?(WaitOnAddress|WakeByAddressSingle|WakeByAddressAll|SwitchToThread|GetProcessAffinityMask|GetActiveProcessorCount|GetCurrentProcess|GetCurrentThread|GetCurrentThreadId|QueryThreadCycleTime|OpenThread|GetThreadTimes|WaitForSingleObject|CloseHandle|GetModuleHandleW|GetProcAddress)$'
  objects=0
  for object in "$@"; do
    objects=$((objects + 1))
    case "$(basename "$object")" in
      linux.cpp.o | std.cpp.o | cpu_limit.cpp.o) continue ;;
      windows.cpp.obj | std.cpp.obj) continue ;;
    esac
    undefined=$("$nm_tool" -u "$object")
    while IFS= read -r symbol; do
      complain "$(basename "$object") references $symbol, which only the seam may call"
    done < <(awk '{print $NF}' <<<"$undefined" | sed 's/@.*//' | grep -E "$direct|$windows" || true)
  done
  [ "$objects" -gt 10 ] || complain "only $objects object files given"
  echo "platform seam: $checked sources, $objects objects checked"
else
  echo "platform seam: $checked sources checked"
fi
exit "$fail"
