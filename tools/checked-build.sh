# Sourced by the checking scripts: installs the package into a temporary
# library "$work/lib", compiled with the flags in $check_flags (through a
# temporary R_MAKEVARS_USER, so the user's own Makevars are left alone), and
# sets $R_LIBS so that the tests load that build.  Needs $work.  The build
# runs on a copy of the tree, so that its objects never mix with those of an
# ordinary build in src/.  No test load: a sanitized build loads only into
# an R process that has the sanitizer runtimes preloaded.
install_checked_build() {
  mkdir -p "$work/lib"
  cat >"$work/Makevars" <<MAKEVARS
CFLAGS = $check_flags
CXXFLAGS = $check_flags
CXX11FLAGS = $check_flags
CXX14FLAGS = $check_flags
CXX17FLAGS = $check_flags
LDFLAGS = ${check_ldflags:-}
MAKEVARS
  mkdir -p "$work/pkg"
  tar --exclude=.git --exclude='src/*.o' --exclude='src/*.so' -cf - . | tar -xf - -C "$work/pkg"
  if ! R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --preclean --no-multiarch --no-test-load \
      -l "$work/lib" "$work/pkg" >"$work/install.log" 2>&1; then
    cat "$work/install.log"
    echo "brisvane: the checked build failed" >&2
    exit 1
  fi
  export R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}"
}
