# The package repositories that this R is configured with, for the scripts
# that install what building, testing or benchmarking brisvane needs.
#
# No address is written into the project: users behind their own mirror are
# served by their own configuration (Debian's R sets one in Rprofile.site).
# An unset repository, or R's "@CRAN@" placeholder (which would make
# install.packages ask interactively), stops with a message that says what to
# do instead.
configured_repos <- function(packages) {
  repos <- getOption("repos")
  repos <- repos[!is.na(repos) & nzchar(repos) & repos != "@CRAN@"]
  if (length(repos) == 0) {
    stop(
      "No package repository is configured, so ", paste(packages, collapse = ", "),
      " cannot be installed. Set one, for example with ",
      "options(repos = c(CRAN = \"<your CRAN mirror>\")) in ~/.Rprofile or in ",
      "R's Rprofile.site, or install the packages yourself.",
      call. = FALSE
    )
  }
  repos
}

# Installs `packages` from the configured repositories into `lib`.
install_from_repos <- function(packages, lib = .libPaths()[1]) {
  install.packages(packages, lib = lib, repos = configured_repos(packages))
}
