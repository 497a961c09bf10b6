#!/usr/bin/env bash
# Checks that every C and C++ file of the project is formatted as the checked-in .clang-format
# says; prints the offending lines and fails otherwise. Fix a file with `clang-format-14 -i`.
set -euo pipefail
cd "$(dirname "$0")/.."

# bench/loadgen.c and bench/nfq_ref.c are copies of shared tools, kept byte for byte as they are.
mapfile -t files < <(git ls-files --cached --others --exclude-standard -- 'src/*' 'tests/*' 'bench/*' 'fuzz/*' |
  grep -E '\.(c|cc|cpp|h|hpp)$' | grep -vxE 'bench/(loadgen|nfq_ref)\.c')
clang-format-14 --dry-run --Werror "${files[@]}"
echo "format: ${#files[@]} files checked"
