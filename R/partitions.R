# Partitioned data: the summaries run over many data frames or files, in
# parallel or across machines, through the future framework.
#
# Each accepting verb hands a partitions object to partitioned_call() before
# any work of its own.  The verb then runs on every partition where the
# partition is (a path is read on the worker that summarises it), through
# future.apply::future_lapply() so that the user's future::plan() decides
# where; without future.apply the partitions run one after the other.  Only
# the per-partition results travel back, and the main process combines them:
#
# - a group whose rows lie in one partition keeps that partition's row as it
#   is, so it is bit for bit the single-process result;
# - a group spread over several partitions is combined from the partitions'
#   public results (counts, sums, means, standard deviations, extremes), with
#   the few companion columns the combination needs requested alongside the
#   user's; its distinct counts come from a second, small request for the
#   partitions' distinct values of those groups, and its order statistics
#   from a second request for its rows, within a limit on their number.
#
# The rows of the combined result come in the order of the single-process
# call: the per-partition results are stacked in partition order and grouped
# again by their keys with the grouping that the verbs use.
#
# The verbs that give one value per row of each panel unit (group_cumsum()
# and the panel verbs) need all of a unit's rows at once, and take
# partitions that each hold whole units: every partition sends its rows'
# results with the keys of its units, and the results are stacked in
# partition order, as the verb gives them on the partitions bound together;
# a unit found in two partitions is refused by name.

#' Data split into partitions
#'
#' `partitions()` describes data that come as several parts, such as one file
#' per year, wave or state, so that the summaries can run over the union
#' without loading it into one R session. [group_summary()], [group_sum()],
#' [group_mean()], [group_n_distinct()], [group_quantiles()], [freq_table()]
#' and [row_stats()] accept the result as `data`: every partition is
#' summarised on its own, and the main process combines the per-partition
#' results into the result of the union.
#'
#' [group_cumsum()], [panel_lag()], [panel_lead()], [panel_diff()],
#' [panel_growth()] and [panel_roll()] accept it too when each unit (each
#' group of `by`, or of a grouped data frame) lies in one partition, as in
#' files by firm or region: every partition computes its rows' values, and
#' these come back one per row (or one row of a data frame per row), in the
#' partitions' row order, exactly as the verb gives them on the partitions
#' bound together by [rbind()]. A unit found in several partitions is
#' refused with its keys and the partitions that hold it; without units
#' (`by = NULL` on data not grouped) the single series must lie in one
#' partition.
#'
#' The partitions run through the future framework when the future.apply
#' package is installed: the plan set by [future::plan()] decides where,
#' one after the other (`sequential`), on local cores (`multisession`,
#' `multicore`), on other machines (`cluster`) or through a scheduler. Without
#' it they run one after the other in this session. A path is read on the
#' worker that processes it, so only the small per-partition results reach
#' the main process (the workers need brisvane installed, and the files must
#' be reachable by the same paths there). A worker that sees this session's
#' temporary directory (one on this machine) sends its results back through a
#' file there, removed once read: the connections of the future framework
#' carry large results several times more slowly. With the progressr package installed, the verbs report
#' one step per partition to the progress handlers of [progressr::handlers()]
#' (silent unless a handler is active).
#'
#' Columns are matched by name, never by position, so files whose columns
#' come in another order combine as they should. The first partition
#' settles the call's columns: positions in `cols`, `by`, `x`, `y` or
#' `indicators` name its columns, and so do the columns that `cols = NULL`
#' takes, which must then be the same in every partition. Every partition
#' must hold each selected column, be grouped by the same columns (the `by`
#' columns, or the groups of a dplyr grouped data frame), and hold each key
#' and value in a type that combines exactly with the first partition's:
#' integer and double combine (as [rbind()] combines them, into doubles);
#' as values of the verbs that read numbers (all but [group_n_distinct()],
#' and [row_stats()] for `"n_missing"`), so do logical, integer64 and
#' labelled columns, each read as the verb reads it; factors combine with
#' factors, their levels united. Any other pair of types (integer64 keys
#' against integer ones, numbers against text, dates against text, a date
#' against a time) is refused, naming the partition, the column and both
#' types.
#'
#' An error in a partition (a file that cannot be read, a column that a
#' partition lacks) stops the call with the partition's number and name or
#' path in front of the message, as an error of class
#' `brisvane_error_partition`; no partial result is returned. Each worker
#' takes a run of consecutive partitions in one go; one that stops before
#' sending its results back (it crashed, or was killed) is named by the
#' partitions it held, followed by future's account of it; a plan whose workers
#' were lost so may need to be set again with [future::plan()]. A warning
#' raised while a partition is read or summarised comes with the partition's
#' number and name or path in front, as a warning of class
#' `brisvane_warning_partition`.
#'
#' Groups whose rows lie in one partition (the common case when files are
#' split by the grouping key) give exactly the single-process result. For a
#' group spread over several partitions, see the help of each verb: counts,
#' sums, means, standard deviations, standard errors, extremes, distinct
#' counts and frequency tables are combined; order statistics (and skewness
#' and kurtosis) are computed exactly from the rows of the spread groups,
#' which a second round gathers from the partitions that hold them, up to
#' `getOption("brisvane.spread_values", 1e8)` values (rows of spread groups
#' times value and weight columns); beyond that they are refused.
#'
#' @param x A list of data frames (tibbles, data.tables, lists of columns),
#'   or a character vector of file paths. Names, if any, name the partitions
#'   in messages.
#' @param read For paths: `NULL` to read by extension (`.rds` by [readRDS()],
#'   `.csv` by `data.table::fread()` when data.table is installed,
#'   `.parquet` by `nanoparquet::read_parquet()` when nanoparquet is
#'   installed, `.sav` and `.dta` by `haven::read_sav()` and
#'   `haven::read_dta()` when haven is installed), or a function that reads
#'   one path into a data frame. It runs on the workers.
#' @param cols `NULL` to read every column, or the names of the columns to
#'   read: each partition keeps only these, and must hold them all. The
#'   built-in readers of `.csv`, `.parquet`, `.sav` and `.dta` files read
#'   only these columns (and those that `filter` uses) from the file.
#' @param filter `NULL`, or an expression, or a one-sided formula such as
#'   `~ year >= 2010`, that selects rows: it is evaluated in each
#'   partition's data on the worker (its columns mask variables of the same
#'   name), and the partition keeps the rows where it is `TRUE` (not those
#'   where it is `FALSE` or `NA`, as in [subset()]). It must give a logical
#'   vector with one value per row, or one value for all. Variables that it
#'   names and that are not columns are taken, with their values, from where
#'   `partitions()` was called (a formula's from its environment); the
#'   functions it calls must be found on the workers.
#' @param threads The number of threads that the verb uses on each partition
#'   (see [brisvane_threads()]; the reader runs under it too), or `NULL`: one
#'   thread when the plan has several workers, so that workers sharing a
#'   machine do not compete for its cores, and otherwise (one worker, as
#'   under `plan(sequential)`, or future.apply not installed) this
#'   session's setting (the option `brisvane.threads`; unset, the worker's
#'   own default). It is set on the worker while its partitions run, and
#'   restored after.
#' @return An object of class `brisvane_partitions`.
#' @examples
#' parts <- partitions(split(airquality, airquality$Month))
#' parts
#' group_summary(parts, "Temp", by = "Month", stats = c("n", "mean", "max"))
#'
#' # only some columns, and the rows of a filter, on each partition
#' hot <- partitions(split(airquality, airquality$Month), cols = c("Month", "Ozone"),
#'                   filter = Temp > 80)
#' group_mean(hot, "Ozone", by = "Month", na_rm = TRUE)
#'
#' # files, read where they are summarised
#' dir <- tempfile()
#' dir.create(dir)
#' paths <- file.path(dir, paste0("cyl", c(4, 6, 8), ".rds"))
#' for (i in 1:3) saveRDS(split(mtcars, mtcars$cyl)[[i]], paths[i])
#' group_mean(partitions(paths), "mpg", by = "gear")
#' unlink(dir, recursive = TRUE)
#' @export
partitions <- function(x, read = NULL, threads = NULL, cols = NULL, filter = NULL) {
  if (!is.null(threads) && !is_thread_count(threads)) {
    stop_arg("`threads` must be NULL or a whole number from 1 up.")
  }
  if (!is.null(cols) && (!is.character(cols) || !length(cols) || anyNA(cols) || any(cols == ""))) {
    stop_arg("`cols` must be NULL or the names of the columns to read.")
  }
  filter <- partition_filter(substitute(filter), parent.frame())
  if (is.character(x)) {
    if (!length(x) || anyNA(x) || any(x == "")) {
      stop_arg("`x` must be a list of data frames or a vector of file paths.")
    }
    if (!is.null(read) && !is.function(read)) {
      stop_arg("`read` must be NULL or a function that reads one path into a data frame.")
    }
    readers <- if (is.null(read)) default_readers(x) else NULL
    sources <- as.list(unname(x))
    labels <- if (is.null(names(x))) x else names(x)
  } else {
    if (!is.list(x) || is.data.frame(x) || !length(x) ||
        !all(vapply(x, is.list, TRUE))) {
      stop_arg("`x` must be a list of data frames or a vector of file paths.")
    }
    if (!is.null(read)) stop_arg("`read` applies to file paths only.")
    readers <- NULL
    sources <- unname(x)
    labels <- if (is.null(names(x))) rep("", length(x)) else names(x)
  }
  labels[is.na(labels)] <- ""
  structure(list(sources = sources, labels = labels, read = read, readers = readers,
                 threads = threads, cols = if (!is.null(cols)) unique(cols), filter = filter),
            class = "brisvane_partitions")
}

#' @export
print.brisvane_partitions <- function(x, ...) {
  k <- length(x$sources)
  what <- if (is.character(x$sources[[1L]])) "files, read where they are summarised"
          else "data frames"
  cat(sprintf("<brisvane partitions: %d %s>\n", k, what))
  shown <- x$labels[x$labels != ""]
  if (length(shown)) cat("names:", names_in_message(shown, max = 10L), "\n")
  if (!is.null(x$cols)) cat("columns read:", names_in_message(x$cols, max = 10L), "\n")
  if (!is.null(x$filter)) cat("rows kept where:", deparse1(x$filter$expr), "\n")
  if (!is.null(x$threads)) cat("threads on each partition:", x$threads, "\n")
  invisible(x)
}

is_partitions <- function(x) inherits(x, "brisvane_partitions")

# The verbs that take partitions, as messages list them.
partitioned_verbs <- paste("group_summary(), group_sum(), group_mean(), group_n_distinct(),",
                           "group_quantiles(), group_cumsum(), freq_table(), row_stats(),",
                           "panel_lag(), panel_lead(), panel_diff(), panel_growth() and panel_roll()")

# The verbs that give one value per row of each unit (`by`), computed from
# all the unit's rows: they take partitions that hold whole units.
unit_verbs <- c("group_cumsum", "panel_lag", "panel_lead", "panel_diff", "panel_growth",
                "panel_roll")

# The built-in readers, by extension, and the package each needs.
file_readers <- c(rds = "base", csv = "data.table", parquet = "nanoparquet", sav = "haven",
                  dta = "haven")

# The built-in reader of each path, by extension; checked here, before any
# work, so that a file of unknown kind, or one whose package is missing,
# stops the call at once.
default_readers <- function(paths) {
  ext <- ifelse(grepl("\\.[[:alnum:]]+$", paths), tolower(sub(".*\\.", "", paths)), "")
  unknown <- !(ext %in% names(file_readers))
  if (any(unknown)) {
    stop_arg(sprintf("`read` must be given for files other than .rds, .csv, .parquet, .sav and .dta: %s.",
                     names_in_message(paths[unknown])))
  }
  if (any(ext == "csv") && !requireNamespace("data.table", quietly = TRUE)) {
    stop_arg("`read` must be given for .csv files when data.table is not installed.")
  }
  for (kind in intersect(c("parquet", "sav", "dta"), ext)) {
    package <- file_readers[[kind]]
    if (!requireNamespace(package, quietly = TRUE)) {
      stop_arg(sprintf("Reading .%s files needs the %s package: install.packages(\"%s\").",
                       kind, package, package))
    }
  }
  ext
}

# The rows that partitions(filter =) keeps: NULL, or the expression (of a
# one-sided formula, or as given) with the values of the variables it names
# that are found where it was written, since the workers have none of the
# caller's variables; the partition's columns mask them, as in subset().
partition_filter <- function(expr, env) {
  if (is.null(expr)) return(NULL)
  if (is.symbol(expr)) {
    value <- tryCatch(eval(expr, env), error = function(e) NULL)
    if (inherits(value, "formula")) expr <- value
  } else if (is.call(expr) && identical(expr[[1L]], as.name("~"))) {
    expr <- eval(expr, env)
  }
  if (inherits(expr, "formula")) {
    if (length(expr) != 2L) stop_arg("`filter` must be an expression or a one-sided formula.")
    env <- environment(expr)
    expr <- expr[[2L]]
  }
  names <- all.vars(expr)
  found <- names[vapply(names, exists, TRUE, envir = env)]
  values <- mget(found, envir = env, inherits = TRUE)
  list(expr = expr, values = values[!vapply(values, is.function, TRUE)])
}

# One partition as a data frame, on the worker: a data frame as it is, or a
# path read, then the rows of the filter and the columns of `cols` (those
# the filter reads are read too, and dropped after it).  The built-in
# readers of .csv, .parquet, .sav and .dta files read only those columns.
partition_data <- function(source, reader, reading) {
  wanted <- if (!is.null(reading$cols)) {
    union(reading$cols, if (!is.null(reading$filter)) all.vars(reading$filter$expr))
  }
  data <- if (!is.character(source)) source
          else if (!is.null(reading$read)) reading$read(source)
          else read_partition_file(source, reader, wanted, reading$cols)
  selected_partition(data, reading)
}

read_partition_file <- function(path, reader, wanted, cols) {
  if (!file.exists(path)) stop_arg("the file does not exist.")
  available <- if (!is.null(wanted)) file_columns(path, reader)
  columns <- if (!is.null(available)) {
    check_read_columns(cols, available)
    intersect(wanted, available)
  }
  switch(reader,
    rds = readRDS(path),
    csv = if (is.null(columns)) data.table::fread(path) else data.table::fread(path, select = columns),
    parquet = nanoparquet::read_parquet(path, col_select = columns),
    sav = read_haven(haven::read_sav, path, columns),
    dta = read_haven(haven::read_dta, path, columns)
  )
}

# The columns of a file, from its header (NULL for .rds files, which have
# none to read apart).
file_columns <- function(path, reader) {
  switch(reader,
    csv = names(data.table::fread(path, nrows = 0L)),
    parquet = {
      schema <- nanoparquet::read_parquet_schema(path)
      schema$name[!is.na(schema$r_col)]
    },
    sav = names(haven::read_sav(path, n_max = 0L)),
    dta = names(haven::read_dta(path, n_max = 0L)),
    NULL
  )
}

# haven selects columns through tidyselect, which takes names given in the
# call itself without ambiguity.
read_haven <- function(read, path, columns) {
  if (is.null(columns)) return(read(path))
  eval(bquote(read(path, col_select = .(columns))))
}

check_read_columns <- function(cols, available) {
  missing <- setdiff(cols, available)
  if (length(missing)) {
    stop_arg(sprintf("`cols` of partitions() names columns that do not exist: %s. Available columns: %s.",
                     names_in_message(missing), names_in_message(available)))
  }
}

# The rows where the filter is TRUE (NA counts as FALSE, as in subset()),
# then the columns of `cols`.
selected_partition <- function(data, reading) {
  if (is.null(reading$cols) && is.null(reading$filter)) return(data)
  d <- data_columns(data)
  if (!is.null(reading$cols)) check_read_columns(reading$cols, names(d$columns))
  rows <- if (!is.null(reading$filter)) filtered_rows(d, reading$filter)
  cols <- if (is.null(reading$cols)) names(d$columns) else reading$cols
  if (!is.data.frame(data)) {
    return(lapply(d$columns[cols], function(x) if (is.null(rows)) x else x[rows]))
  }
  if (is.null(rows)) data[, cols, drop = FALSE] else data[rows, cols, drop = FALSE]
}

filtered_rows <- function(d, filter) {
  keep <- eval(filter$expr, d$columns, list2env(filter$values, parent = globalenv()))
  if (!is.logical(keep) || is.object(keep)) {
    stop_arg(sprintf("`filter` must give TRUE or FALSE for each row, not %s.",
                     if (is.object(keep)) paste("an object of class", class(keep)[1L])
                     else paste("a", typeof(keep), "vector")))
  }
  if (length(keep) != d$n && length(keep) != 1L) {
    stop_arg(sprintf("`filter` must give TRUE or FALSE for each row, not %d values for %d rows.",
                     length(keep), d$n))
  }
  which(rep_len(keep, d$n))
}

# ---------------------------------------------------------------------------
# Running the partitions.

# What runs on a worker: one partition read (if need be) and summarised by
# `task(data)`.  An error comes back as a value, so that the main process can
# name the partition that failed and return nothing else; a warning is
# raised again with the partition's name in front.
partition_task <- function(item, task, reading, step) {
  out <- tryCatch(
    withCallingHandlers(
      task(partition_data(item$source, item$reader, reading)),
      warning = function(w) {
        warning(warningCondition(sprintf("In partition %s: %s", item$label, conditionMessage(w)),
                                 class = "brisvane_warning_partition"))
        invokeRestart("muffleWarning")
      }
    ),
    error = function(e) structure(list(message = conditionMessage(e)),
                                  class = "brisvane_failed_partition")
  )
  if (!is.null(step)) step()
  out
}

# `task` run on the partitions `which` (all by default); the list of their
# results, in partition order.  future_lapply() ships each worker only its
# own items: paths, or data frames.  The partitions go in one future per
# worker, as future_lapply() would chunk them (a future per partition costs
# each a round trip of its own, ten times the work of small partitions), and
# each future is labelled with its chunk, so that a worker that dies (future
# reports it by that label only) is named by the partitions it held.
map_partitions <- function(parts, task, which = seq_along(parts$sources)) {
  items <- lapply(which, function(i) {
    list(source = parts$sources[[i]], reader = parts$readers[i],
         label = partition_label(parts, i))
  })
  step <- if (requireNamespace("progressr", quietly = TRUE)) {
    progressr::progressor(steps = length(items))
  }
  results <- if (requireNamespace("future.apply", quietly = TRUE)) {
    workers <- future::nbrOfWorkers()
    chunks <- partition_chunks(length(items), workers)
    drop <- results_drop()
    on.exit(unlink(drop$dir, recursive = TRUE), add = TRUE)
    by_chunk <- tryCatch(
      future.apply::future_lapply(lapply(seq_along(chunks), function(k) {
                                    list(items = items[chunks[[k]]], index = k)
                                  }), run_chunk,
                                  task = task, reading = partition_reading(parts), step = step,
                                  threads = partition_threads(parts, workers), drop = drop,
                                  future.packages = "brisvane", future.chunk.size = 1L,
                                  future.label = "brisvane-partitions-%d"),
      FutureError = function(e) stop_lost_partitions(parts, which, chunks, e)
    )
    unlist(lapply(by_chunk, received_results), recursive = FALSE, use.names = FALSE)
  } else {
    run_chunk(list(items = items, index = 1L), task, partition_reading(parts), step,
              partition_threads(parts, 1L))
  }
  failed <- vapply(results, inherits, TRUE, "brisvane_failed_partition")
  if (any(failed)) {
    first <- which(failed)[1L]
    stop_partition(parts, which[first], results[[first]]$message)
  }
  results
}

# Consecutive partitions in at most `workers` chunks of sizes that differ
# by one at most, the larger ones first.
partition_chunks <- function(n, workers) {
  k <- min(n, workers)
  unname(split(seq_len(n), floor((seq_len(n) - 1) * k / n)))
}

# The threads of the verbs on each partition: those the partitions ask for,
# or one where several workers share the work, or else this session's
# setting (NULL when unset: the worker's own default).
partition_threads <- function(parts, workers) {
  if (!is.null(parts$threads)) parts$threads else if (workers > 1) 1L else getOption("brisvane.threads")
}

# How the workers read each partition: the reader, the columns and the
# filter of partitions().
partition_reading <- function(parts) parts[c("read", "cols", "filter")]

run_chunk <- function(chunk, task, reading, step, threads, drop = NULL) {
  old <- options(brisvane.threads = threads)
  on.exit(options(old))
  results <- lapply(chunk$items, partition_task, task = task, reading = reading, step = step)
  sent_through_file(results, drop, chunk$index)
}

# A worker that sees this session's files (a process of this machine, or of
# one sharing its file system) sends its results back through a file in
# `drop$dir`, a directory of this call's own: future's connections carry
# large results at some 200 MB/s, a file several times faster (half a
# million spread groups of 12 partitions: 0.8 s through the connections,
# 0.2 s through files).  A worker elsewhere, this process itself, or a file
# that cannot be written leaves the results to the connection.
results_drop <- function() {
  dir <- tempfile("brisvane-results-")
  dir.create(dir)
  list(dir = dir, pid = Sys.getpid())
}

sent_through_file <- function(results, drop, index) {
  if (is.null(drop) || drop$pid == Sys.getpid() || !dir.exists(drop$dir)) return(results)
  path <- file.path(drop$dir, sprintf("chunk%d.rds", index))
  saved <- tryCatch({
    saveRDS(results, path, compress = FALSE)
    TRUE
  }, error = function(e) FALSE)
  if (!saved) {
    unlink(path)
    return(results)
  }
  structure(list(path = path), class = "brisvane_results_file")
}

received_results <- function(x) {
  if (!inherits(x, "brisvane_results_file")) return(x)
  on.exit(unlink(x$path))
  readRDS(x$path)
}

stop_partition <- function(parts, i, message) {
  stop_arg(sprintf("In partition %s: %s", partition_label(parts, i), message),
           class = "brisvane_error_partition")
}

# A future that failed as a future (its worker died, or its result could not
# come back) rather than by an error of the task: named by the partitions of
# its chunk.
stop_lost_partitions <- function(parts, which, chunks, e) {
  at <- regmatches(conditionMessage(e),
                   regexec("\\(brisvane-partitions-([0-9]+)\\)", conditionMessage(e)))[[1L]]
  # future's own account follows: it tells a worker that died on this
  # partition from one lost earlier, which leaves the plan to be set again
  report <- paste("future reports:", conditionMessage(e))
  if (length(at) != 2L) {
    stop_arg(sprintf("The partitions %s could not all be summarised: %s",
                     names_in_message(which), conditionMessage(e)),
             class = "brisvane_error_partition")
  }
  lost <- which[chunks[[as.integer(at[2L])]]]
  if (length(lost) == 1L) {
    stop_partition(parts, lost, paste(
      "the R process that summarised it stopped before sending its result back;", report))
  }
  stop_arg(sprintf(
    "In partitions %s: the R process that summarised them stopped before sending their results back; %s",
    paste(vapply(lost, partition_label, "", parts = parts), collapse = ", "), report),
    class = "brisvane_error_partition")
}

partition_label <- function(parts, i) {
  label <- parts$labels[i]
  if (label == "") as.character(i) else sprintf("%d (%s)", i, label)
}

# ---------------------------------------------------------------------------
# Matching the partitions' columns.
#
# Columns are matched by name, never by position: yearly files often come
# with their columns in another order.  Partition 1 sets the columns of the
# call (positions, and the columns `cols = NULL` takes, are resolved in it);
# every other partition is summarised on the columns of those names, must
# hold the same columns where `cols = NULL` decides, and must hold each key
# and value in a type that combines exactly with partition 1's.

# The columns that `verb` reads from a partition `data`, by role: `keys`
# (grouping columns and tabulated variables, `x` and `y` among them), the
# `values`, the `indicators` of row_stats(); `groups`, the grouping
# columns among the keys; `defaults`, the columns that
# `cols = NULL` takes here (when the call left `cols` NULL); `kinds`, the
# type of each key and value and the class of types it combines with; and
# the number of rows.
partition_columns <- function(verb, data, args, defaults) {
  d <- data_columns(data)
  columns <- d$columns
  select <- function(cols, arg) if (!is.null(cols)) names(selected_columns(columns, cols, arg))
  out <- list(n = d$n)
  if (verb == "freq_table") {
    out$x <- select(args$x, "x")
    out$y <- select(args$y, "y")
    out$groups <- grouping_names(data, NULL)
    out$keys <- c(out$groups, out$x, out$y)
  } else {
    out$groups <- if (verb != "row_stats") grouping_names(data, args$by)
    out$keys <- out$groups
    out$indicators <- if (verb == "row_stats") select(args$indicators, "indicators")
    out$time <- select(args$time, "time")
    out$values <- select(args$cols, "cols")
    if (defaults) {
      rule <- default_columns_rule(verb, args)
      # as row_stats() leaves out indicators given by name only
      exclude <- c(out$keys, weight_name(args[["w"]]), if (is.character(args$indicators)) out$indicators)
      out$defaults <- names(default_value_columns(columns, exclude, rule$numeric, rule$times))
      if (is.null(out$values)) out$values <- out$defaults
    }
  }
  numbers <- verb %in% c("group_sum", "group_mean", "group_summary", "group_quantiles") ||
    (verb == "row_stats" && args$stat != "n_missing")
  out$kinds <- c(lapply(columns[c(out$keys, out$time)], column_kind, numbers = FALSE),
                 lapply(columns[out$values], column_kind, numbers = numbers))
  out
}

# The columns `cols = NULL` takes in each verb (as the verb itself decides).
default_columns_rule <- function(verb, args) {
  switch(verb,
    group_sum = , group_cumsum = list(numeric = TRUE, times = FALSE),
    group_mean = , group_quantiles = list(numeric = TRUE, times = TRUE),
    group_summary = list(numeric = TRUE,
                         times = !any(statistic_request(args$stats)$stats %in% time_free_statistics)),
    group_n_distinct = list(numeric = FALSE, times = FALSE),
    row_stats = list(numeric = args$stat != "n_missing", times = FALSE)
  )
}

# A column's type as messages name it, and the class of types it combines
# with exactly.  Integers and doubles are both numbers, as keys (rbind()
# makes the same doubles of them) and as values; as the values of a verb of
# numbers (`numbers`), every column read as numbers is one, integer64 and
# labelled vectors too.  Any other type combines with its own only.
column_kind <- function(x, numbers) {
  type <- if (is.factor(x)) "factor"
          else if (is_integer64(x)) "integer64"
          else if (is.object(x)) class(x)[1L]
          else typeof(x)
  class <- if (numbers && is_number_column(x)) "number"
           else if (type %in% c("integer", "double")) "number"
           else type
  list(type = type, class = class)
}

# The columns of each call, checked against partition 1's (`runs` are the
# partitions' outputs, each with its `columns`); `which` are the partitions
# of `runs`.
check_partition_columns <- function(parts, runs, which = seq_along(runs)) {
  reference <- runs[[1L]]$columns
  for (r in seq_along(runs)[-1L]) {
    own <- runs[[r]]$columns
    i <- which[r]
    if (!is.null(reference$defaults) && !setequal(own$defaults, reference$defaults)) {
      stop_partition(parts, i, sprintf(
        "`cols = NULL` takes the columns %s, but %s in partition %s: select the columns in `cols`.",
        names_in_message(own$defaults), names_in_message(reference$defaults), partition_label(parts, 1L)
      ))
    }
    if (!identical(own$groups, reference$groups)) {
      stop_partition(parts, i, sprintf(
        "the data are %s, but %s in partition %s.",
        grouping_described(own$groups), grouping_described(reference$groups),
        partition_label(parts, 1L)
      ))
    }
    for (name in names(reference$kinds)) {
      a <- reference$kinds[[name]]
      b <- own$kinds[[name]]
      if (!is.null(b) && a$class != b$class) {
        stop_partition(parts, i, sprintf("column %s is %s, but %s in partition %s.",
                                         name, b$type, a$type, partition_label(parts, 1L)))
      }
    }
  }
}

grouping_described <- function(groups) {
  if (length(groups)) paste("grouped by", names_in_message(groups)) else "not grouped"
}

# The verb's arguments with its columns named as partition 1 names them.
named_columns_args <- function(verb, args, reference) {
  if (verb == "freq_table") {
    args$x <- reference$x
    if (!is.null(args$y)) args$y <- reference$y
    return(args)
  }
  if (!is.null(args$by)) args$by <- reference$keys
  if (!is.null(args$indicators)) args$indicators <- reference$indicators
  if (!is.null(args$time)) args$time <- reference$time
  args$cols <- reference$values
  args
}

uses_positions <- function(args) {
  any(vapply(args[intersect(names(args), c("cols", "by", "x", "y", "indicators", "time"))],
             is.numeric, TRUE))
}

# `verb` run on every partition, with the columns of partition 1: the list of
# the partitions' outputs (see partition_work()), and the arguments with the
# columns by name, as the partitions were summarised.  Positions are
# resolved in partition 1 before the others start; otherwise all run at
# once, and those that hold the same columns in another order run again on
# partition 1's columns.
run_partitions <- function(parts, verb, args, companions = list()) {
  defaults <- verb != "freq_table" && is.null(args$cols)
  all <- seq_along(parts$sources)
  first <- if (uses_positions(args)) 1L else all
  runs <- map_partitions(parts, partition_work(verb, args, defaults, companions), which = first)
  named <- named_columns_args(verb, args, runs[[1L]]$columns)
  rest <- setdiff(all, first)
  if (length(rest)) {
    runs[rest] <- map_partitions(parts, partition_work(verb, named, defaults, companions),
                                 which = rest)
  }
  check_partition_columns(parts, runs)
  fields <- c("keys", "values", "indicators", "time", "x", "y")
  again <- which(!vapply(runs, function(r) {
    identical(r$columns[fields], runs[[1L]]$columns[fields])
  }, TRUE))
  if (length(again)) {
    runs[again] <- map_partitions(parts, partition_work(verb, named, defaults, companions),
                                  which = again)
  }
  list(runs = runs, args = named)
}

# What a partition sends back: the verb's result, the results of
# `companions` (calls of group_summary() on the same groups and columns,
# each given as the arguments that replace the verb's), the columns it
# read (partition_columns()) and, for the verbs of whole units, the keys of
# its units (partition_units()).
partition_work <- function(verb, args, defaults, companions) {
  force(verb)
  force(args)
  force(defaults)
  force(companions)
  function(data) {
    result <- do.call(verb, c(list(data), args))
    columns <- partition_columns(verb, data, args, defaults)
    extra <- lapply(companions, function(changes) {
      summary_args <- args[intersect(names(args), names(formals(group_summary)))]
      summary_args$cols <- columns$values
      summary_args[names(changes)] <- changes
      do.call("group_summary", c(list(data), summary_args))
    })
    units <- if (verb %in% unit_verbs) partition_units(data, args$by)
    list(result = result, extra = extra, columns = columns, units = units)
  }
}

# ---------------------------------------------------------------------------
# The verbs on partitions.

# The call of `verb` whose frame is `env`, run over the partitions in
# env$data.  Every argument of the verb is forwarded to the partitions as it
# was given (its columns by name), so that the verb's own checks and options
# apply there unchanged; the few that the combination itself reads are
# checked here first.  An argument left out (one without a default) stays
# left out, for the verb to report as it does.
partitioned_call <- function(verb, env) {
  formal <- names(formals(verb))
  required <- vapply(formals(verb), identical, TRUE, quote(expr = ))
  left_out <- required & vapply(formal, function(name) eval(call("missing", as.name(name)), env), TRUE)
  if ("time" %in% formal[left_out]) stop_missing_time()
  args <- mget(formal[!left_out], envir = env)
  parts <- args$data
  args$data <- NULL
  check_partitioned_args(args)
  if (verb %in% unit_verbs) return(partitioned_by_unit(parts, verb, args))
  switch(verb,
    row_stats = partitioned_row_stats(parts, args),
    freq_table = partitioned_freq_table(parts, args),
    group_sum = partitioned_sum(parts, args),
    group_mean = partitioned_mean(parts, args),
    group_n_distinct = partitioned_n_distinct(parts, args),
    group_quantiles = partitioned_quantiles(parts, args),
    group_summary = partitioned_summary(parts, args)
  )
}

# `by`, `w` and `time` in any form other than columns are given per row of the whole
# data, which has no meaning for partitions read one by one; a number as `w`
# would be a weight on a partition of one row.
check_partitioned_args <- function(args) {
  by <- args$by
  if (!is.null(by) && !((is.character(by) || is.numeric(by)) && !is.object(by))) {
    stop_arg("`by` must name grouping columns when `data` is partitions.")
  }
  w <- args[["w"]]
  if (!is.null(w) && (!is.character(w) || length(w) != 1L)) {
    stop_arg("`w` must name a weight column when `data` is partitions.")
  }
  time <- args$time
  if (!is.null(time) && !((is.character(time) || is.numeric(time)) && !is.object(time))) {
    stop_arg("`time` must name the time column when `data` is partitions.")
  }
  if (!is.null(args$order)) check_choice(args$order, c("sorted", "first"), "order")
  if (!is.null(args$weights)) check_choice(args$weights, weight_kinds, "weights")
}

# ---------------------------------------------------------------------------
# Stacking the per-partition results and finding the groups again.

# The per-partition results stacked in partition order (rbind() unites the
# factor levels of the keys as it would unite the data) and grouped by their
# keys in the order of the single-process call.  `spread` lists the groups
# found in more than one partition, `first` the first row of each group,
# `partition` the partition of each row of the stack; the rows of group g,
# in partition order, are row_order[start[g] + 0:(sizes[g] - 1)] (the
# grouping's row order lists them group after group, ascending).  The group
# of all rows has a row in every partition, an empty one too: a partition
# without rows adds nothing to it.
stacked_groups <- function(pieces, order) {
  n_keys <- length(pieces[[1L]]$columns$keys)
  index <- seq_along(pieces)
  if (n_keys == 0L) {
    held <- vapply(pieces, function(p) p$columns$n > 0L, TRUE)
    if (any(held)) index <- index[held] else index <- 1L
  }
  pieces <- pieces[index]
  stack <- stacked_frames(lapply(pieces, `[[`, "result"))
  extra <- lapply(seq_along(pieces[[1L]]$extra), function(j) {
    stacked_frames(lapply(pieces, function(p) p$extra[[j]]))
  })
  names(extra) <- names(pieces[[1L]]$extra)
  partition <- rep(index, vapply(pieces, function(p) nrow(p$result), 1L))
  g <- as_grouping(stack, seq_len(n_keys), order)
  sizes <- g$sizes
  start <- cumsum(c(1L, sizes))[seq_along(sizes)]
  row_order <- g$row_order
  # the results come in the kind of the partitions' data, and so does the union
  list(stack = stack, extra = extra, n_keys = n_keys, partition = partition,
       kind = pieces[[1L]]$result, sizes = sizes, start = start, row_order = row_order,
       first = row_order[start], spread = which(sizes > 1L))
}

# The rows of the stack that the groups `at` hold, group after group, each
# group's in partition order.
rows_of_groups <- function(s, at) {
  n <- s$sizes[at]
  s$row_order[rep.int(s$start[at], n) + sequence(n) - 1L]
}

as_plain_frame <- function(x) {
  key_frame(data_columns(x)$columns, nrow(x))
}

# rbind() of data frames, column by column (so by position, which repeated
# names, a column selected twice, cannot confuse).  rbind() grows each
# column frame by frame, copying it once per frame, and a column of dates
# or times once more through its class's `[<-`: seconds for a few million
# rows.  As in rbind(), frames without rows add nothing (their factor
# levels neither), unless all are empty.
stacked_frames <- function(frames) {
  rows <- vapply(frames, .row_names_info, 1L, type = 2L)
  if (!any(rows > 0L)) return(as_plain_frame(frames[[1L]]))
  columns <- lapply(frames[rows > 0L], function(f) data_columns(f)$columns)
  stack <- lapply(seq_along(columns[[1L]]), function(j) {
    stacked_column(lapply(columns, `[[`, j))
  })
  names(stack) <- names(frames[[1L]])
  key_frame(stack, sum(rows))
}

# The classes whose `[<-` (as rbind() uses it) assigns the plain numbers of
# a value of the same class and attributes, keeping those of the target.
joined_classes <- list("Date", c("POSIXct", "POSIXt"), "difftime", "integer64")

# One column of stacked_frames(), the pieces' values in turn, as rbind()
# stacks them.  Pieces that all have the attributes of the first, with no
# class or one of `joined_classes`, are joined as plain vectors: of one
# type, or of logical, integer and double types, promoted as rbind()
# promotes them.  Factors without a level NA get the union of their levels
# in order of appearance, ordered if all are.  Any other column goes through
# rbind() itself.
stacked_column <- function(pieces) {
  first <- pieces[[1L]]
  if (all(vapply(pieces, is_plain_factor, TRUE)) && nlevels(first) > 0L) {
    return(stacked_factor(pieces))
  }
  kept <- attributes(first)
  same <- all(vapply(pieces, function(p) identical(attributes(p), kept), TRUE))
  types <- unique(vapply(pieces, typeof, ""))
  joinable <- if (length(types) == 1L) types %in% c("logical", "integer", "double", "character")
              else all(types %in% c("logical", "integer", "double"))
  known <- is.null(kept) || any(vapply(joined_classes, identical, TRUE, oldClass(first)))
  if (same && joinable && known) {
    values <- unlist(lapply(pieces, unclass), use.names = FALSE)
    attributes(values) <- kept
    return(values)
  }
  do.call(rbind, lapply(pieces, function(p) key_frame(list(V1 = p), length(p))))[[1L]]
}

is_plain_factor <- function(x) {
  is.factor(x) && length(attributes(x)) == 2L && !anyNA(levels(x)) &&
    (identical(oldClass(x), "factor") || identical(oldClass(x), c("ordered", "factor")))
}

stacked_factor <- function(pieces) {
  levels <- unique(unlist(lapply(pieces, levels), use.names = FALSE))
  codes <- unlist(lapply(pieces, function(p) match(levels(p), levels)[unclass(p)]),
                  use.names = FALSE)
  # rbind() keeps a factor ordered while each piece with levels is
  leveled <- vapply(pieces, nlevels, 1L) > 0L
  ordered <- all(vapply(pieces[leveled], is.ordered, TRUE))
  structure(codes, levels = levels, class = c(if (ordered) "ordered", "factor"))
}

value_names <- function(s) {
  names(s$stack)[seq_along(s$stack) > s$n_keys]
}

# The result: each group's first row as it is (the only row of a group that
# lies in one partition), with the spread groups' values replaced by
# `combined`: columns named as those they replace, one value per spread
# group.
combined_result <- function(s, combined = list()) {
  out <- lapply(s$stack, `[`, s$first)
  # a repeated name is a repeated column: each copy gets the combination
  for (j in which(names(out) %in% names(combined))) {
    out[[j]] <- with_values_at(out[[j]], s$spread, combined[[names(out)[j]]])
  }
  as_input_kind(key_frame(out, length(s$first)), s$kind)
}

# `x` with `values` at `at`, its class and attributes kept: the values of
# dates and times are combined as the plain numbers they hold.
with_values_at <- function(x, at, values) {
  kept <- attributes(x)
  attributes(x) <- NULL
  x[at] <- values
  attributes(x) <- kept
  x
}

# The spread groups' rows of the stack, group after group, each group's in
# partition order, as the native folds take them: the grouping's row order,
# and each spread group's start in it and number of rows.
spread_locations <- function(s) {
  list(row_order = s$row_order, start = s$start[s$spread], sizes = s$sizes[s$spread])
}

# The columns of the stack `columns` added over the rows of each spread
# group, in partition order; `na_rule` makes NA win over NaN, as sum() has
# it, where plain addition keeps whichever missing value comes first.
fold_sums <- function(s, columns, na_rule) {
  l <- spread_locations(s)
  plain <- lapply(columns, function(x) { attributes(x) <- NULL; x })
  partition_fold_sums(l$row_order, l$start, l$sizes, plain, na_rule)
}

# A spread group cannot have statistics that need all its rows at once: the
# first such group, in result order, is named, and `remedy`, if given, says
# what else can be done.
refuse_spread <- function(s, what, remedy = NULL) {
  if (!length(s$spread)) return(invisible())
  g <- s$spread[1L]
  keys <- s$stack[s$first[g], seq_len(s$n_keys), drop = FALSE]
  label <- if (s$n_keys == 0L) "of all rows"
           else paste(names(keys), vapply(keys, format_key, ""), sep = " = ", collapse = ", ")
  stop_arg(sprintf(
    "Group %s spreads over partitions %s: its rows must lie in one partition for %s%s.",
    label, paste(unique(s$partition[rows_of_groups(s, g)]), collapse = ", "), what,
    if (is.null(remedy)) "" else paste(":", remedy)
  ), class = "brisvane_error_partition")
}

format_key <- function(v) {
  if (is.factor(v)) v <- as.character(v)
  if (is.na(v)) "NA" else format(v)
}

# Spread groups are combined knowing what the verb's arguments mean; an
# argument the combination does not know, given a value other than its
# default, could change that meaning, so such groups are refused instead.
refuse_unknown_arguments <- function(s, verb, args, known) {
  unknown <- setdiff(names(args), known)
  defaults <- formals(verb)
  given <- unknown[!vapply(unknown, function(a) {
    identical(args[[a]], eval(defaults[[a]], asNamespace("brisvane")))
  }, TRUE)]
  if (length(given)) {
    named <- paste0("`", given, "`", collapse = ", ")
    default <- if (length(given) > 1L) "their defaults" else "its default"
    refuse_spread(s, paste(named, "other than", default),
                  sprintf("leave %s at %s, or split the data so that each group lies in one partition",
                          named, default))
  }
}

# ---------------------------------------------------------------------------
# Combining, verb by verb.

# Row statistics in partition order; c() keeps the class of dates and times.
partitioned_row_stats <- function(parts, args) {
  runs <- run_partitions(parts, "row_stats", args)$runs
  do.call(c, lapply(runs, `[[`, "result"))
}

grouped_arguments <- c("cols", "by", "order", "w", "na_rm")

# The verbs of whole units: each unit's rows lie in one partition, which
# gives their results exactly as the union would, so the results are only
# stacked, in partition order.  The partitions' units, stacked and grouped
# as the verbs group them, tell a unit found in two partitions, refused by
# name after the one round.
partitioned_by_unit <- function(parts, verb, args) {
  runs <- run_partitions(parts, verb, args)$runs
  units <- lapply(runs, function(r) {
    list(result = r$units, columns = list(keys = names(r$units), n = r$columns$n),
         extra = list())
  })
  refuse_spread(stacked_groups(units, "sorted"), paste0(verb, "()"))
  stacked_rows(lapply(runs, `[[`, "result"))
}

# The keys of the units that hold rows of the partition `data`, as the verbs
# group it (a frame without columns, of one row or none, for a single
# series).
partition_units <- function(data, by) {
  g <- resolve_grouping(data, by, "sorted", data_columns(data)$n)
  held <- .subset2(g, "sizes") > 0L
  key_frame(lapply(data_columns(.subset2(g, "keys"))$columns, `[`, held), sum(held))
}

# The partitions' results of one value per row stacked as rbind() stacks
# the partitions themselves: vectors, or frames of the kind of the first.
stacked_rows <- function(results) {
  first <- results[[1L]]
  if (is.data.frame(first)) return(as_input_kind(stacked_frames(results), first))
  stacked_frames(lapply(results, function(x) key_frame(list(value = x), length(x))))[[1L]]
}

partitioned_sum <- function(parts, args) {
  s <- stacked_groups(run_partitions(parts, "group_sum", args)$runs, args$order)
  refuse_unknown_arguments(s, "group_sum", args, grouped_arguments)
  combined_result(s, fold_sums(s, s$stack[value_names(s)], na_rule = TRUE))
}

# A mean combines with the count or weight total behind it, which
# group_summary() gives as "n" for the same rows and arguments (with
# frequency weights, for the weight total whatever the weights are).
partitioned_mean <- function(parts, args) {
  count <- if (is.null(args$w)) list(stats = "n") else list(stats = "n", weights = "frequency")
  s <- stacked_groups(run_partitions(parts, "group_mean", args, list(count))$runs, args$order)
  refuse_unknown_arguments(s, "group_mean", args, grouped_arguments)
  values <- value_names(s)
  counts <- s$extra[[1L]][seq_along(s$extra[[1L]]) > s$n_keys]
  means <- lapply(seq_along(values), function(j) {
    columns <- list(n = counts[[j]], mean = s$stack[[values[j]]])
    folded <- fold_summary(s, columns, list(), "n", weighted = FALSE)
    # a group without observations keeps its first partition's mean
    empty <- folded$n == 0
    folded$mean[empty] <- columns$mean[s$first[s$spread][empty]]
    folded$mean
  })
  combined_result(s, stats::setNames(means, values))
}

partitioned_quantiles <- function(parts, args) {
  run <- run_partitions(parts, "group_quantiles", args, spread_rows_companion)
  s <- stacked_groups(run$runs, args$order)
  if (!length(s$spread)) return(combined_result(s))
  combined_result(s, gathered_spread(parts, s, "group_quantiles", run$args, "quantiles"))
}

# ---------------------------------------------------------------------------
# Statistics that need all of a group's rows at once (order statistics,
# skewness, kurtosis) come for spread groups from a second round: the
# partitions that hold such groups send their rows of them, the values and
# weights of the call, and the verb runs again on those rows pooled.  The
# rows of each group come in partition order and, within a partition, in
# its row order, as the single process reads them: the results are exactly
# the single-process results.  The partitions count each group's rows in the
# first round (`spread_rows_companion`), so that more values than the
# option `brisvane.spread_values` allows are refused before any is sent.

spread_rows_companion <- list(rows = list(stats = "n", na_rm = FALSE, w = NULL))

spread_values_limit <- function() {
  limit <- getOption("brisvane.spread_values", 1e8)
  if (!is.numeric(limit) || length(limit) != 1L || is.na(limit) || limit < 0) {
    stop_arg("The option `brisvane.spread_values` must be a number from 0 up.")
  }
  limit
}

# The statistics of `verb` (called with the arguments `args`, columns by
# name) for the spread groups of `s`: its result columns, one value per
# spread group.  `what` names the statistics in a refusal.
gathered_spread <- function(parts, s, verb, args, what) {
  rows <- s$extra$rows[[s$n_keys + 1L]]
  held <- rows_of_groups(s, s$spread)
  columns <- unique(c(args$cols, args$w))
  values <- sum(as.double(rows[held])) * length(columns)
  limit <- spread_values_limit()
  if (values > limit) {
    refuse_spread(s, what, sprintf(
      "the groups spread over partitions hold %.0f values, more than the option `brisvane.spread_values` (%.0f) lets gather",
      values, limit))
  }
  keys <- s$stack[s$first[s$spread], seq_len(s$n_keys), drop = FALSE]
  group <- ".group"
  while (group %in% columns) group <- paste0(".", group)
  holders <- sort(unique(s$partition[held]))
  pooled <- stacked_frames(map_partitions(parts, spread_rows_task(args, keys, columns, group),
                                          which = holders))
  pooled_args <- args
  pooled_args$by <- group
  pooled_args$order <- "sorted"
  result <- do.call(verb, c(list(pooled), pooled_args))
  at <- match(seq_along(s$spread), result[[group]])
  lapply(as.list(result)[names(result) != group], `[`, at)
}

# The task of the second round: the partition's rows of the groups of
# `keys`, group after group, as a frame of the group (`group`, the row of
# `keys`) and the `columns`.
spread_rows_task <- function(args, keys, columns, group) {
  force(args)
  force(keys)
  force(columns)
  force(group)
  function(data) {
    d <- data_columns(data)
    g <- resolve_grouping(data, args$by, "sorted", d$n, d)
    rows <- g$row_order
    of <- match_keys(g$keys, keys)[g$codes[rows]]
    held <- !is.na(of)
    rows <- rows[held]
    out <- c(list(of[held]), lapply(d$columns[columns], `[`, rows))
    names(out) <- c(group, columns)
    key_frame(out, length(rows))
  }
}

# Distinct counts of spread groups come from the distinct values of those
# groups, which a second round asks of the partitions that hold them: the
# pairs of group and value, missing values included, counted again as the
# verb counts them.
partitioned_n_distinct <- function(parts, args) {
  run <- run_partitions(parts, "group_n_distinct", args)
  args <- run$args
  s <- stacked_groups(run$runs, args$order)
  refuse_unknown_arguments(s, "group_n_distinct", args, c("cols", "by", "order", "na_rm"))
  if (!length(s$spread)) return(combined_result(s))
  keys <- s$stack[s$first[s$spread], seq_len(s$n_keys), drop = FALSE]
  holders <- sort(unique(s$partition[rows_of_groups(s, s$spread)]))
  distinct <- map_partitions(parts, distinct_task(args, keys), which = holders)
  values <- value_names(s)
  counts <- lapply(seq_along(values), function(j) {
    pooled <- stacked_frames(lapply(distinct, `[[`, j))
    n <- group_n_distinct(pooled, "value", by = ".group", na_rm = args$na_rm)
    n$value[match(seq_along(s$spread), n$.group)]
  })
  combined_result(s, stats::setNames(counts, values))
}

# The task of the second round: for each value column, the distinct values
# of each group of `keys` that the partition holds, as pairs (.group =
# row of `keys`, value).  The columns and groups are those of the verb.
distinct_task <- function(args, keys) {
  force(args)
  force(keys)
  function(data) {
    v <- value_columns(data, args$cols, exclude = grouping_names(data, args$by),
                       numeric = FALSE)
    g <- resolve_grouping(data, args$by, "sorted", v$n)
    rows <- g$row_order
    group <- match_keys(g$keys, keys)[g$codes[rows]]
    held <- !is.na(group)
    rows <- rows[held]
    group <- group[held]
    lapply(v$columns, function(x) distinct_pairs(group, x[rows], nrow(keys)))
  }
}

distinct_pairs <- function(group, x, k) {
  pairs <- combine_codes(list(codes = group, k = k), key_codes(x), length(x))
  keep <- !duplicated(pairs$codes)
  key_frame(list(.group = group[keep], value = x[keep]), sum(keep))
}

# For each row of the key frame `keys`, its row in `table` (same columns),
# or NA; keys are equal as the grouping finds them equal.
match_keys <- function(keys, table) {
  if (ncol(keys) == 0L) return(rep.int(1L, nrow(keys)))
  both <- stacked_frames(list(table, keys))
  codes <- as_grouping(both, seq_along(both))$codes
  in_table <- seq_len(nrow(table))
  match(codes[-in_table], codes[in_table])
}

# Frequency tables: the cells of the partitions' tables, counts and weight
# totals added; the empty cells, labels and percentages are taken on the
# combined table.
partitioned_freq_table <- function(parts, args) {
  check_percent(args$percent)
  wide <- check_flag(args$wide, "wide")
  margins <- check_margins(args$margins, wide)
  # the partitions' tables are long, without totals
  args[c("wide", "margins")] <- list(FALSE, FALSE)
  runs <- run_partitions(parts, "freq_table", args)$runs
  tables <- lapply(runs, `[[`, "result")
  layout <- attributes(tables[[1L]])[c("groups", "variables")]
  check_percent_fits(args$percent, layout, wide)
  value_name <- attr(tables[[1L]], "value")
  # weighted tables count their rows too
  totals <- if (value_name == "weight") c("weight", "unweighted_n") else "n"
  keys <- c(layout$groups, layout$variables)
  # declared and tagged missing values stay categories of their own while
  # combined, read alike in every partition
  pieces <- lapply(runs, function(r) {
    t <- r$result
    cells <- as.list(t)[c(keys, totals)]
    cells[keys] <- lapply(cells[keys], declared_as_categories, strings = TRUE)
    list(result = key_frame(cells, nrow(t)), columns = r$columns, extra = list())
  })
  s <- stacked_groups(pieces, "sorted")
  refuse_unknown_arguments(s, "freq_table", args,
                           c("x", "y", "w", "percent", "drop", "wide", "margins"))
  cells <- combined_result(s, fold_sums(s, s$stack[totals], na_rule = FALSE))
  combined <- Map(with_declarations, as.list(cells)[keys], as.list(tables[[1L]])[keys])
  as_input_kind(freq_output(list(keys = combined, value = cells[[value_name]],
                                 count = if (value_name == "weight") cells[["unweighted_n"]]),
                            value_name == "weight", args$percent, layout, args$drop, wide,
                            margins), tables[[1L]])
}

# ---------------------------------------------------------------------------
# Grouped summaries.

# Statistics that combine across partitions, and what each needs of the
# partitions.
combinable_statistics <- list(
  n = "n", sum = c("n", "sum"), min = c("n", "min"), max = c("n", "max"),
  mean = c("n", "mean"), sd = c("n", "mean", "sd"), se = c("n", "mean", "sd")
)

# With weights, the combination needs each partition's weight total (the
# "n" of frequency weights) and its population standard deviation, which
# the standard deviation of sampling weights gives with their "n" for any
# weight total (that of frequency weights is missing for a total of at
# most 1).
weighted_companions <- list(
  total = list(stats = "n", weights = "frequency"),
  spread = list(stats = c("n", "sd"), weights = "sampling")
)

partitioned_summary <- function(parts, args) {
  request <- statistic_request(args$stats)
  wanted <- request$stats
  helpers <- unique(unlist(combinable_statistics[wanted], use.names = FALSE))
  run_args <- args
  # the user's spellings: a percentile's name is rounded, its probability not
  run_args$stats <- c(args$stats, setdiff(helpers, wanted))
  run_stats <- c(wanted, setdiff(helpers, wanted))
  weighted <- !is.null(args$w)
  combinable <- which(wanted %in% names(combinable_statistics))
  gathered <- which(!wanted %in% names(combinable_statistics))
  companions <- c(if (weighted) weighted_companions, if (length(gathered)) spread_rows_companion)
  run <- run_partitions(parts, "group_summary", run_args, companions)
  s <- stacked_groups(run$runs, args$order)

  # The stack holds `run_stats` for every value column: the user's
  # statistics come first in each column's block.
  n_run <- length(run_stats)
  n_cols <- (ncol(s$stack) - s$n_keys) / n_run
  block <- function(j) s$n_keys + (j - 1L) * n_run
  user <- unlist(lapply(seq_len(n_cols), function(j) block(j) + seq_along(wanted)))
  combined <- list()
  if (length(s$spread)) {
    refuse_unknown_arguments(s, "group_summary", args,
                             c("cols", "by", "stats", "w", "weights", "na_rm", "order"))
    for (j in seq_len(n_cols)[length(combinable) > 0L]) {
      columns <- as.list(s$stack)[block(j) + seq_len(n_run)]
      names(columns) <- run_stats
      n_name <- names(s$stack)[block(j) + match("n", run_stats)]
      values <- fold_summary(s, columns, s$extra, n_name, weighted)
      combined[names(s$stack)[block(j) + combinable]] <- values[wanted[combinable]]
    }
    if (length(gathered)) {
      named <- run$args
      named$stats <- args$stats
      values <- gathered_spread(parts, s, "group_summary", named,
                                paste(unique(wanted[gathered]), collapse = ", "))
      at <- unlist(lapply(seq_len(n_cols), function(j) block(j) + gathered))
      combined[names(s$stack)[at]] <- values[names(s$stack)[at]]
    }
  }
  s$stack <- key_frame(as.list(s$stack)[c(seq_len(s$n_keys), user)], nrow(s$stack))
  combined_result(s, combined)
}

# The spread groups' statistics of one value column (`columns`, by
# statistic, as the partitions gave them), folded natively in partition
# order (src/partition_fold.cpp): the counts (or weight totals), means, sums
# of squared deviations (from the standard deviations), sums and extremes
# combine pairwise, each part without observations leaving the others as
# they are.  With weights, the companions (`extra`, their counts named
# `n_name`) give each part's weight total and, for the standard deviation,
# its number of rows and spread.  Each statistic keeps the type of the
# partitions' (a count of rows stays integer).
fold_summary <- function(s, columns, extra, n_name, weighted) {
  parts <- columns[intersect(c("n", "mean", "sd", "sum", "min", "max"), names(columns))]
  if (weighted) {
    sd_name <- paste0(substring(n_name, 1L, nchar(n_name) - 1L), "sd")
    parts$total <- extra$total[[n_name]]
    if (!is.null(parts$sd)) {
      parts$rows <- extra$spread[[n_name]]
      parts$spread <- extra$spread[[sd_name]]
    }
  }
  parts <- lapply(parts, function(x) { attributes(x) <- NULL; x })
  l <- spread_locations(s)
  folded <- partition_fold_summary(l$row_order, l$start, l$sizes, parts, weighted)
  for (name in intersect(names(folded), names(parts))) {
    if (is.integer(parts[[name]])) folded[[name]] <- as.integer(folded[[name]])
  }
  folded
}

# ---------------------------------------------------------------------------
# What the help of each accepting verb says about partitions.  The bounds
# follow from one rounding per partition result and per pairwise step (k - 1
# steps for k partitions), on top of the extended-precision rounding of the
# kernels' own sums (at most 2^-64 per row, n / 2048 in units of eps).

#' @section Partitioned data:
#' `data` may also be [partitions()]: the verb runs on every partition and
#' the main process combines the results, in the group order of the
#' single-process call on the union. A group whose rows lie in one partition
#' gets exactly its single-process result. A group spread over k partitions
#' gets the sum of the partitions' sums, and the mean of their means weighted
#' by their counts (combined pairwise). With `eps = .Machine$double.eps`
#' and `n` the group's number of rows, such a sum differs from the
#' single-process sum by at most `(k + n / 2048) * eps * sum(abs(x))`, and
#' such a mean from the single-process mean by at most
#' `(4 * k + n / 2048) * eps * max(abs(x))`.
#' @name group_sum
NULL

#' @section Partitioned data:
#' `data` may also be [partitions()]: the verb runs on every partition and
#' the main process combines the results, in the group order of the
#' single-process call on the union. A group whose rows lie in one partition
#' gets exactly its single-process result. For a group spread over several
#' partitions, those partitions send the group's distinct values of each
#' column, and the main process counts the distinct values of their union:
#' the count is exact.
#' @name group_n_distinct
NULL

#' @section Partitioned data:
#' `data` may also be [partitions()]: the verb runs on every partition and
#' the main process combines the results, in the group order of the
#' single-process call on the union. A group whose rows lie in one partition
#' gets exactly its single-process result. For a group spread over k
#' partitions, the statistics are combined from the partitions' counts (or
#' weight totals), sums, means, sums of squared deviations (obtained from
#' the standard deviations and combined pairwise) and extremes; weights of
#' either kind combine, each partition sending the group's number of rows,
#' weight total and spread alongside. With
#' `eps = .Machine$double.eps` and `n` the group's number of rows: `"n"`
#' without weights or with sampling weights, `"min"` and `"max"` are exact;
#' `"sum"` (and `"n"` with frequency weights) differs from the single-process result by at most
#' `(k + n / 2048) * eps * sum(abs(x))` (`sum(abs(w * x))`, `sum(w)`);
#' `"mean"` by at most `(4 * k + n / 2048) * eps * max(abs(x))`; `"sd"` and
#' `"se"` by at most `(8 * k + n / 2048) * eps * max(abs(x))` (with weights,
#' when the group's weight total is at least 2). The other statistics
#' (`"median"`, `"mad"`, `"iqr"`, `"skew"`, `"kurtosis"`, percentiles) need
#' all of a group's rows at once: a second round gathers the spread groups'
#' rows (their values and weights) from the partitions that hold them, and
#' these statistics are then exactly the single-process ones. At most
#' `getOption("brisvane.spread_values", 1e8)` values (the spread groups'
#' rows times the value and weight columns) are gathered: beyond that the
#' call stops with a message that names a spread group and the number of
#' values.
#' @name group_summary
NULL

#' @section Partitioned data:
#' `data` may also be [partitions()]: the verb runs on every partition and
#' the main process gathers the results, in the group order of the
#' single-process call on the union. A group whose rows lie in one partition
#' gets exactly its single-process quantiles. Quantiles need all of a group's
#' rows at once: for groups spread over several partitions, a second round
#' gathers their rows (values and weights) from the partitions that hold
#' them, and their quantiles are then exactly the single-process ones. At
#' most `getOption("brisvane.spread_values", 1e8)` values (the spread
#' groups' rows times the value and weight columns) are gathered: beyond
#' that the call stops with a message that names a spread group and the
#' number of values.
#' @name group_quantiles
NULL

#' @section Partitioned data:
#' `data` may also be [partitions()]: each partition is tabulated and the
#' main process adds the tables cell by cell, then takes the percentages on
#' the combined table. Counts add exactly, so a table of counts and its
#' percentages equal the single-process table. A weight total of a cell
#' found in k partitions differs from the single-process total by at most
#' `(k + n / 2048) * eps * sum(abs(w))`, with `eps = .Machine$double.eps`
#' and `n` the cell's number of rows; a cell found in one partition keeps
#' its total exactly.
#' @name freq_table
NULL

#' @section Partitioned data:
#' `data` may also be [partitions()]: the verb runs on every partition and
#' the results are concatenated in partition order, each value exactly the
#' single-process value of its row.
#' @name row_stats
NULL

#' @section Partitioned data:
#' `data` may also be [partitions()] whose partitions each hold whole
#' groups: the verb runs on every partition and the results are stacked in
#' partition order, as [rbind()] would stack the partitions, each value
#' exactly the single-process value of its row. A group found in several
#' partitions is refused, naming its keys and the partitions; without `by`
#' (on data not grouped) all rows must lie in one partition.
#' @name group_cumsum
NULL

#' @section Partitioned data:
#' `data` may also be [partitions()] whose partitions each hold whole units:
#' the verb runs on every partition and the results are stacked in partition
#' order, as [rbind()] would stack the partitions, each value exactly the
#' single-process value of its row. A unit found in several partitions is
#' refused, naming its keys and the partitions; without `by` (on data not
#' grouped) the single series must lie in one partition. `time` and `by`
#' name columns.
#' @name panel_lag
NULL

#' @inheritSection panel_lag Partitioned data
#' @name panel_diff
NULL

#' @inheritSection panel_lag Partitioned data
#' @name panel_roll
NULL
