# Sourced by the scripts/measure-* scripts: their work folder and their X servers, and through
# usage.bash their help and refusals. The caller sets `script_name` before sourcing this file.
. "$(dirname "${BASH_SOURCE[0]}")/usage.bash"

# A work folder, removed at exit with every process listed in `pids` ended first.
begin_work() {
    work=$(mktemp -d)
    pids=()
    trap end_work EXIT
}
end_work() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}

# Programs run through "${pin[@]}" (measure-frame pins them to chosen cores).
pin=()

# The X display the measurement runs on: DISPLAY_NUMBER, or --display N (which wins); by default
# any free one. A chosen display that is taken stops the script instead of moving elsewhere.
display_number=${DISPLAY_NUMBER:-}

# Checks the display chosen, once the arguments are read.
check_display_number() {
    [ -z "$display_number" ] || [[ $display_number =~ ^[0-9]+$ ]] ||
        refuse "the display number must be a whole number, not '$display_number' (--display or DISPLAY_NUMBER)"
}

# start_xvfb LABEL [OFFSET]: an X server of its own, started through "${pin[@]}" when the caller
# pins its programs, on the chosen display plus OFFSET or on a free one. Sets xvfb_display and
# xvfb_pid and adds the server to the caller's `pids`; its log is $work/xvfb.LABEL.log.
start_xvfb() {
    local label=$1 offset=${2:-0} fifo="$work/display.$1" where=()
    [ -z "$display_number" ] || where=(":$((display_number + offset))")
    mkfifo "$fifo"
    "${pin[@]}" Xvfb "${where[@]}" -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fifo" \
        >"$work/xvfb.$label.log" 2>&1 &
    xvfb_pid=$!
    pids+=($xvfb_pid)
    if ! read -r xvfb_display <"$fifo"; then
        echo "$script_name: Xvfb did not start on display ${where[*]:-(any free one)}; its last lines:" >&2
        tail -n 5 "$work/xvfb.$label.log" >&2
        exit 1
    fi
}

# Whether the data folder HOME holds the web engine's user agent, which the ad client asks for at
# a first start and keeps for the starts after it (its requests carry it).
user_agent_stored() {
    grep -qa "com.roriziviva.config.userAgent" "$1/Preferences/pingpong.plist" 2>/dev/null
}

# keep_home HOME: what a player's first start leaves for the next one. "$game" starts in HOME on
# the display $xvfb_display, runs to its main menu and until the ad client has stored the user
# agent, and is ended as a player ends it (Ctrl-C). Fails loudly when either never comes.
keep_home() {
    local home=$1 log="$work/keep-home.log" p
    mkdir -p "$home"
    DISPLAY=:$xvfb_display PINGPONG_HOME="$home" PINGPONG_VERBOSE=1 ALSOFT_DRIVERS=null "$game" \
        2>"$log" >/dev/null &
    p=$!
    pids+=($p)
    for _ in $(seq 1200); do
        grep -q "main menu shown" "$log" && user_agent_stored "$home" && break
        kill -0 $p 2>/dev/null || { cat "$log" >&2; exit 1; }
        sleep 0.05
    done
    if ! grep -q "main menu shown" "$log" || ! user_agent_stored "$home"; then
        echo "$script_name: the first start on the kept home never reached its main menu with the user agent stored; its last lines:" >&2
        tail -n 5 "$log" >&2
        exit 1
    fi
    kill -INT $p
    wait $p || true
}
