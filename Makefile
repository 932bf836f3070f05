# `make setup` installs the dependencies and the package and runs a short
# demonstration; `make test` installs the tree as it stands (compiling only
# what changed) and runs the tests against it.
#
# Checks beyond the tests (each needs the package's dependencies; the last
# two run against the installed package):
#   make check             R CMD build + R CMD check --as-cran (no manual)
#   make check-memory      the suite under valgrind memcheck
#   make check-sanitizers  the suite against an ASan/UBSan build
#   make gctorture         small calls of every routine under gctorture(TRUE)
#   make fuzz              10,000 seeded random calls per routine and export
.PHONY: setup deps install demo test check check-memory check-sanitizers gctorture fuzz

setup: deps install demo

deps:
	bash tools/deps.sh

install:
	bash tools/install.sh

demo:
	Rscript tools/demo.R

test:
	@bash tools/install.sh --quiet
	@Rscript tools/test.R

check:
	bash tools/check.sh

check-memory:
	bash tools/check-memory.sh

check-sanitizers:
	bash tools/check-sanitizers.sh

gctorture:
	Rscript tools/gctorture.R

fuzz:
	Rscript tools/fuzz.R --calls 10000
