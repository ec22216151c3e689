#!/usr/bin/env bash
# Checks the tree's one naming style (.clang-tidy) with clang-tidy over every
# translation unit of a configured build (default build/). Prints each name
# that breaks it and fails if there is one.
#
# clang-tidy 14 parses with clang 14, which lacks two C++23 library pieces of
# GCC 12's libstdc++ (std::expected needs conditionally trivial special
# members; std::source_location needs a builtin): scripts/clang-tidy/ holds
# stand-ins that are good enough to resolve names, never compiled into code.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BUILD_DIR:-build}
tidy=$(command -v clang-tidy-14 || command -v clang-tidy)
[ -f "$build/compile_commands.json" ] || { echo "no $build/compile_commands.json: run ./scripts/build.sh first" >&2; exit 2; }

re="$root/(pkg|lib|uplink|satellite|storage|cmd|internal|testnet|testing|test|bench|platform)/"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
python3 -c 'import json,sys; [print(e["file"]) for e in json.load(open(sys.argv[1]))]' "$build/compile_commands.json" |
  grep -E "^$re" | grep -v "/$build/" | sort -u | cat -n |
  xargs -P "$(nproc)" -n 2 sh -c '"$0" -p "'"$build"'" --quiet --checks="-*,readability-identifier-naming" \
      --header-filter="'"$re"'" --extra-arg=-std=c++2b \
      --extra-arg=-include'"$root"'/scripts/clang-tidy/source_location.h \
      --extra-arg=-include'"$root"'/scripts/clang-tidy/expected.h "$2" > "'"$out"'/$1.log" 2>&1 || true' "$tidy"
bad=$(cat "$out"/*.log | sed -E 's/\x1b\[[0-9;]*m//g' | grep -E "warning: invalid case style" | sed -E "s#^$root/##" | sort -u || true)
# clang-tidy does not see names declared inside a macro's arguments, such as
# the variable of KUVRA_ASSIGN_OR_RETURN(Type name, ...).
macro=$(git ls-files '*.cc' '*.h' | xargs grep -nE 'KUVRA_ASSIGN_OR_RETURN\((const )?[A-Za-z_:<>, ]+[ &*][a-z]+[A-Z][A-Za-z0-9]*,' || true)
[ -n "$macro" ] && bad=$(printf '%s\n%s' "$bad" "$(echo "$macro" | sed 's/$/  [camelCase local in a macro]/')" | sed '/^$/d')
if [ -n "$bad" ]; then
  echo "$bad"
  echo "check-naming: $(echo "$bad" | wc -l) names break the naming style in .clang-tidy" >&2
  exit 1
fi
echo "check-naming: every name follows .clang-tidy"
