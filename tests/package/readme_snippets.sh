#!/usr/bin/env bash
# Runs every code block of the README and of the guide under docs/ as written,
# the way a user would, on a copy of this tree. The blocks that install and
# consume the library are run: the install, then a consumer by find_package,
# FetchContent, add_subdirectory and pkg-config, each of which must build and
# run tests/package/consumer/main.cpp. Every C++ block is then built against
# the install as C++17, and run when it has a main. Other shell blocks are
# parsed by bash; text blocks are output, shown as is. A block of any other
# language fails the test, as does a consumer's block given twice with two
# texts. HOME points into WORK, so that "$HOME/.local" is a scratch prefix.
#   readme_snippets.sh SOURCE WORK
# CXX and CMAKE_GENERATOR, when set, choose the compiler and generator, as
# they would for a user. VORLISK_EMULATOR, when set, is the command that runs
# what they build (a cross build's); the pkg-config snippet, which builds
# with the host's own compiler, is then left out. VORLISK_EXE_SUFFIX ends
# the names of the programs built (".exe" for Windows). CXXFLAGS and LDFLAGS, when
# set (-stdlib=libc++, say), reach every build as they would a user's, the
# snippet's c++ included.
set -euo pipefail
source=$(cd "${1:?usage: readme_snippets.sh SOURCE WORK}" && pwd)
work=${2:?usage: readme_snippets.sh SOURCE WORK}
read -ra emulator <<<"${VORLISK_EMULATOR:-}"

rm -rf "$work"
mkdir -p "$work/snippets" "$work/home"
work=$(cd "$work" && pwd)
export HOME="$work/home"

fail() {
  echo "readme.snippets: $*" >&2
  exit 1
}

# Every fenced block, numbered in order and named by its language; the list
# says where each stands, for the messages.
pages=("$source/README.md" "$source"/docs/*.md)
awk -v out="$work/snippets" -v root="$source/" '
  FNR == 1 { name = substr(FILENAME, length(root) + 1) }
  /^```/ {
    if (fenced) { fenced = 0; close(file); next }
    fenced = 1; count++
    language = substr($0, 4)
    if (language == "") language = "none"
    file = sprintf("%s/%03d.%s", out, count, language)
    printf "" > file
    printf "%s %s:%d\n", file, name, FNR > (out "/list")
    next
  }
  fenced { print > file }
' "${pages[@]}"
[ -s "$work/snippets/list" ] || fail "no code blocks in README.md or docs/"

declare -A snippet=() where=()
cpp=()
shell_blocks=0
while read -r file place; do
  kind=""
  case "$file" in
    *.sh)
      if grep -q 'cmake --install' "$file"; then kind=install
      elif grep -q 'pkg-config' "$file"; then kind=pkg-config
      else
        bash -n "$file" || fail "$place: a shell block that bash cannot parse"
        shell_blocks=$((shell_blocks + 1))
        continue
      fi ;;
    *.cmake)
      if grep -q 'find_package(vorlisk' "$file"; then kind=find_package
      elif grep -q 'FetchContent_Declare(vorlisk' "$file"; then kind=FetchContent
      elif grep -q 'add_subdirectory(' "$file"; then kind=add_subdirectory
      fi ;;
    *.cpp) cpp+=("$file $place"); continue ;;
    *.text) continue ;;
  esac
  [ -n "$kind" ] || fail "$place: a block this test does not know how to run (${file##*.})"
  # A page may repeat another's block, as the README does the guide's, but
  # only word for word: the one run stands for both.
  if [ -n "${snippet[$kind]:-}" ]; then
    cmp -s "${snippet[$kind]}" "$file" ||
      fail "$place: a $kind block unlike the one at ${where[$kind]}"
    continue
  fi
  snippet[$kind]=$file
  where[$kind]=$place
done <"$work/snippets/list"
for kind in install find_package FetchContent add_subdirectory pkg-config; do
  [ -n "${snippet[$kind]:-}" ] || fail "no $kind snippet"
done
[ "${#cpp[@]}" -gt 0 ] || fail "no C++ block"

# A copy of the tree as a fresh clone has it (the files git tracks or would,
# as they are now), which is also a repository for FetchContent to clone.
clone="$work/vorlisk"
mkdir -p "$clone"
(cd "$source" && git ls-files -z --cached --others --exclude-standard) |
  (cd "$source" && while IFS= read -r -d '' path; do
    [ -e "$path" ] && printf '%s\0' "$path"
  done) |
  tar -C "$source" --null -T - -cf - | tar -C "$clone" -xf -
git -C "$clone" init -q
git -C "$clone" add -A
git -C "$clone" -c user.name=readme -c user.email=readme@localhost commit -q -m snapshot
commit=$(git -C "$clone" rev-parse HEAD)

step() {
  echo "readme.snippets: $*"
}

step "install"
(cd "$clone" && bash -euo pipefail "${snippet[install]}")

# A project around a CMake snippet: the lines a user has already, then the
# snippet as it stands in the README.
project() {
  local dir=$1 file=$2
  mkdir -p "$dir"
  cp "$source/tests/package/consumer/main.cpp" "$dir/"
  {
    printf 'cmake_minimum_required(VERSION 3.25)\nproject(app LANGUAGES CXX)\n'
    printf 'add_executable(app main.cpp)\n'
    cat "$file"
  } >"$dir/CMakeLists.txt"
}

build_and_run() {
  local dir=$1
  shift
  cmake -S "$dir" -B "$dir/build" "$@" >"$dir/configure.log" 2>&1 ||
    { cat "$dir/configure.log"; fail "$(basename "$dir"): configure failed"; }
  cmake --build "$dir/build" >"$dir/build.log" 2>&1 ||
    { cat "$dir/build.log"; fail "$(basename "$dir"): build failed"; }
  local status=0
  "${emulator[@]}" "$dir/build/app${VORLISK_EXE_SUFFIX:-}" || status=$?
  [ "$status" -eq 0 ] || fail "$(basename "$dir"): app exited with $status"
}

step "find_package"
project "$work/find_package" "${snippet[find_package]}"
build_and_run "$work/find_package" "-DCMAKE_PREFIX_PATH=$HOME/.local"

# The placeholders are the one thing a user writes in; any other is a typo.
step "FetchContent at $commit"
leftover=$(sed -e 's/<vorlisk'"'"'s repository URL>//' -e 's/<commit hash or tag>//' \
  "${snippet[FetchContent]}" | grep -o '<[^>]*>' || true)
[ -z "$leftover" ] || fail "FetchContent snippet: unknown placeholder $leftover"
sed -e "s|<vorlisk's repository URL>|file://$clone|" -e "s|<commit hash or tag>|$commit|" \
  "${snippet[FetchContent]}" >"$work/fetch.cmake"
grep -q "GIT_TAG $commit" "$work/fetch.cmake" || fail "FetchContent snippet: no GIT_TAG placeholder"
project "$work/FetchContent" "$work/fetch.cmake"
build_and_run "$work/FetchContent"

step "add_subdirectory"
project "$work/add_subdirectory" "${snippet[add_subdirectory]}"
dir=$(sed -n 's/^add_subdirectory(\([^)]*\)).*/\1/p' "${snippet[add_subdirectory]}")
mkdir -p "$(dirname "$work/add_subdirectory/$dir")"
ln -s "$clone" "$work/add_subdirectory/$dir"
build_and_run "$work/add_subdirectory"

# The C++ blocks, each as a program of its own (an object, when it has no
# main) in one project that finds the installed package, as a user's would.
step "C++ blocks: ${#cpp[@]}"
blocks="$work/cpp"
mkdir -p "$blocks"
{
  printf 'cmake_minimum_required(VERSION 3.25)\nproject(blocks LANGUAGES CXX)\n'
  printf 'find_package(vorlisk CONFIG REQUIRED)\n'
  for entry in "${cpp[@]}"; do
    file=${entry%% *}
    name=block$(basename "$file" .cpp)
    cp "$file" "$blocks/$name.cpp"
    if grep -q '^int main(' "$file"; then
      printf 'add_executable(%s %s.cpp)\n' "$name" "$name"
    else
      printf 'add_library(%s OBJECT %s.cpp)\n' "$name" "$name"
    fi
    printf 'target_link_libraries(%s PRIVATE vorlisk::emitter)\n' "$name"
    printf 'set_target_properties(%s PROPERTIES CXX_STANDARD 17 CXX_STANDARD_REQUIRED ON)\n' "$name"
    printf 'target_compile_options(%s PRIVATE -Wall -Wextra -Werror)\n' "$name"
  done
} >"$blocks/CMakeLists.txt"
cmake -S "$blocks" -B "$blocks/build" "-DCMAKE_PREFIX_PATH=$HOME/.local" \
  >"$blocks/configure.log" 2>&1 || { cat "$blocks/configure.log"; fail "C++ blocks: configure failed"; }
for entry in "${cpp[@]}"; do
  file=${entry%% *}
  place=${entry#* }
  name=block$(basename "$file" .cpp)
  cmake --build "$blocks/build" --target "$name" >"$blocks/$name.log" 2>&1 ||
    { cat "$blocks/$name.log"; fail "$place: the C++ block does not build"; }
  grep -q '^int main(' "$file" || continue
  status=0
  timeout 120 "${emulator[@]}" "$blocks/build/$name${VORLISK_EXE_SUFFIX:-}" \
    >"$blocks/$name.out" 2>&1 || status=$?
  [ "$status" -eq 0 ] || { cat "$blocks/$name.out"; fail "$place: the program exited with $status"; }
done
step "shell blocks parsed: $shell_blocks"

if [ "${#emulator[@]}" -gt 0 ]; then
  step "pkg-config left out: its c++ is the host's, the install a cross build's"
  step "all but pkg-config ran"
  exit 0
fi
step "pkg-config"
mkdir -p "$work/pkg-config"
if [ -n "${CXXFLAGS:-}${LDFLAGS:-}" ]; then
  # The snippet's c++ is the user's compiler: here the build's, with its flags.
  mkdir -p "$work/bin"
  printf '#!/usr/bin/env bash\nexec %q %s "$@" %s\n' "${CXX:-c++}" "${CXXFLAGS:-}" \
    "${LDFLAGS:-}" >"$work/bin/c++"
  chmod +x "$work/bin/c++"
  export PATH="$work/bin:$PATH"
fi
cp "$source/tests/package/consumer/main.cpp" "$work/pkg-config/"
(cd "$work/pkg-config" && bash -euo pipefail "${snippet[pkg-config]}")
status=0
"$work/pkg-config/app" || status=$?
[ "$status" -eq 0 ] || fail "pkg-config: app exited with $status"
step "all ran"
