# Sourced by scripts that take options: their help and their refusals, alike in every one.
# The caller sets `script_name` (its own name, for messages) before sourcing this file.

# The caller's usage: its header's lines from "# usage:" to the end of that comment.
usage_text() {
    sed -n '/^# usage:/,/^[^#]/{/^#/s/^# \{0,1\}//p}' "$0"
}

# --help: the usage on standard output.
show_usage() {
    usage_text
    exit 0
}

# A bad argument: what is wrong and the usage on standard error, exit status 2.
refuse() {
    echo "$script_name: $1" >&2
    usage_text >&2
    exit 2
}
