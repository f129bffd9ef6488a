# Sourced by the checks: the option names the program accepts, from its usage
# text ("  -name" lines), one per line.
program_options() {
    "$1" -h 2>&1 >/dev/null | sed -n 's/^  -\([A-Za-z0-9][A-Za-z0-9-]*\).*/\1/p'
}
