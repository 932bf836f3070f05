# `make setup` installs the dependencies and the package and runs a short
# demonstration; `make test` runs the tests.
.PHONY: setup deps install demo test

setup: deps install demo

deps:
	bash tools/deps.sh

install:
	bash tools/install.sh

demo:
	Rscript tools/demo.R

test:
	Rscript tools/test.R
