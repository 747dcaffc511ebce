#!/bin/sh
# After ctest: one line per skipped test with the reason it gave (GTEST_SKIP() << reason), which ctest's own summary
# leaves out.                                              usage: tools/skip-reasons.sh BUILD_DIR
log=$1/Testing/Temporary/LastTest.log
[ -f "$log" ] || exit 0
awk '/^\[ RUN      \] / { test = $4 }
     / Skipped$/ { getline reason; print "skipped " test ": " reason }' "$log"
