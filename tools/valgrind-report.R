# Reads valgrind memcheck logs and counts the reports attributable to the
# package: errors and definitely lost blocks with a stack frame in the
# package's library or in a source file that is compiled into it.
#   Rscript tools/valgrind-report.R <package source dir> <log>...
# Prints the package's reports and the totals; exits non-zero on any.
args <- commandArgs(trailingOnly = TRUE)
package_dir <- normalizePath(args[1])
logs <- args[-1]

ours <- function(block) {
  any(grepl(paste0(package_dir, "/src/"), block, fixed = TRUE)) ||
    any(grepl("/cpp11/include/", block, fixed = TRUE)) ||
    any(grepl("brisvane.so", block, fixed = TRUE))
}

# A report is a run of lines between lines that hold nothing but the prefix.
reports <- function(file) {
  lines <- sub("^==[0-9]+== ?", "", readLines(file, warn = FALSE))
  split(lines, cumsum(lines == ""))
}

all_errors <- 0
all_leaks <- 0
our_reports <- list()
for (file in logs) {
  for (block in reports(file)) {
    block <- block[block != ""]
    if (!length(block) || !any(grepl("^ +(at|by) 0x", block))) next
    leak <- grepl("definitely lost in loss record", block[1])
    if (!leak && grepl("lost in loss record", block[1])) next
    if (leak) all_leaks <- all_leaks + 1 else all_errors <- all_errors + 1
    if (ours(block)) our_reports[[length(our_reports) + 1]] <- block
  }
}
for (block in our_reports) cat(block, "", sep = "\n")
our_leaks <- sum(vapply(our_reports, function(b) grepl("definitely lost", b[1]), TRUE))
our_errors <- length(our_reports) - our_leaks
cat(sprintf("valgrind: %d errors and %d definite leaks from the package (%d errors and %d definite leaks in all, over %d processes)\n",
            our_errors, our_leaks, all_errors, all_leaks, length(logs)))
if (length(our_reports) > 0) quit(status = 1)
