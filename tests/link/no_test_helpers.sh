#!/usr/bin/env bash
# Fails when the agent binary holds a test helper.
#
#   no_test_helpers.sh AGENT --modules <module archives...> --testing <test-helper archives...>
#
# Test helpers live in the namespace quellbar::testing. The names looked for are that namespace
# and every class and function of it that the test-helper archives define, also as members of
# quellbar itself (where a helper would sit that a production library compiles); the check
# fails when those archives define none, since it would then prove nothing. It also fails when an
# archive of the agent's modules has a test helper as a member (testing.o, *_testing.o), whether
# or not the linker took it in.
set -euo pipefail

agent=$1
shift
modules=()
testing=()
list=
for arg in "$@"; do
  case $arg in
    --modules) list=modules ;;
    --testing) list=testing ;;
    *) if [[ $list == modules ]]; then modules+=("$arg"); else testing+=("$arg"); fi ;;
  esac
done

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

[[ ${#testing[@]} -gt 0 ]] || fail "no test-helper archives given"
[[ ${#modules[@]} -gt 0 ]] || fail "no module archives given"

# The helpers' own names: quellbar::testing::Name, up to the next scope or parameter list.
names=$(nm -C --defined-only "${testing[@]}" 2>/dev/null |
  grep -o 'quellbar::testing::[A-Za-z_][A-Za-z0-9_]*' | sort -u || true)
[[ -n $names ]] || fail "the test-helper archives define nothing in quellbar::testing: ${testing[*]}"
forbidden=$(printf '%s\n' "quellbar::testing::"
  for name in $names; do
    short=${name#quellbar::testing::}
    printf '%s\n' "quellbar::$short::" "quellbar::$short("
  done)

symbols=$(nm -C --defined-only "$agent") || fail "cannot read the symbols of $agent"
# A binary whose symbols cannot be read would pass the search below for nothing.
grep -q 'quellbar::Clock::real()' <<<"$symbols" || fail "$agent has no symbol table to check"

found=$(grep -F -f <(printf '%s\n' "$forbidden") <<<"$symbols" || true)
if [[ -n $found ]]; then
  echo "$found" | head -n 20 >&2
  fail "$agent holds test helpers ($(wc -l <<<"$found") symbols)"
fi

for archive in "${modules[@]}"; do
  members=$(ar t "$archive") || fail "cannot list $archive"
  bad=$(grep -E '(^|_)testing\.(cc\.)?o$' <<<"$members" || true)
  [[ -z $bad ]] || fail "$archive holds test helpers: $bad"
done

echo "$agent holds none of $(wc -l <<<"$forbidden") test-helper names;" \
  "${#modules[@]} module archives hold no test helper"
