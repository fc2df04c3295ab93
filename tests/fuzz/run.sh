#!/usr/bin/env bash
# Runs fuzz targets built by tests/fuzz/build.sh, each on its seeds (written into
# build-fuzz/corpus/<target>, which then keeps what the run finds) and the inputs of earlier
# findings in <folder>/regressions/<target>/. Usage: tests/fuzz/run.sh SECONDS [target...] (default:
# every target). ZORV_FUZZ_PARALLEL runs that many at once (default 4). A target that finds
# something leaves its crash-* file in build-fuzz/findings/ and the script fails.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
OUT="${ZORV_FUZZ_DIR:-$ROOT/build-fuzz}"
BIN="$OUT/tests/fuzz"
HERE="$ROOT/tests/fuzz"
PY=/usr/bin/python3
SECS="${1:?seconds per target}"
shift
# target:folder of its sources (its regressions/)
ALL="fuzz_fits:imagefiles fuzz_xisf:imagefiles fuzz_ini:ini fuzz_media:media fuzz_po:po
fuzz_stackstate:stackstate fuzz_sequence:sequence fuzz_sky_files:sky fuzz_alpaca_decoders:alpaca
fuzz_alpaca_exchange:alpaca fuzz_indi_stream:indi fuzz_indi_parse:indi fuzz_indi_client:indi
fuzz_ridaro_request:ridaro fuzz_starsrc:starsrc fuzz_capture_settings:capture fuzz_capture_cmdline:capture
fuzz_colorstate:colorstate fuzz_phd2_stream:phd2 fuzz_annotate:annotate fuzz_ridaro_session:ridaro
fuzz_ridaro_cmdline:ridaro fuzz_sensor_csv:sensor fuzz_star_import:starimport fuzz_pictures:imagefiles
fuzz_camera_raw:imagefiles fuzz_camera_sidecar:capture fuzz_v4l2_frames:syscam fuzz_solve_args:solve"
[ $# -eq 0 ] && set -- $(for e in $ALL; do echo "${e%%:*}"; done)

C="$OUT/corpus"
mkdir -p "$C" "$OUT/findings"
seed() { # writes the seeds of every target once
    [ -e "$C/.seeded-2" ] && return # -2: the seeds of every target, from real files
    for e in $ALL; do mkdir -p "$C/${e%%:*}"; done
    $PY "$HERE/imagefiles/make_seeds.py" "$C/fuzz_fits" "$C/fuzz_xisf" "$C/fuzz_pictures"
    "$BIN/camera_raw_seed" "$C/fuzz_camera_raw"
    $PY "$HERE/ini/make_seeds.py" "$C/fuzz_ini"
    $PY "$HERE/media/make_seeds.py" "$C/fuzz_media"
    $PY "$HERE/po/make_seeds.py" "$C/fuzz_po"
    "$BIN/stackstate_seed" "$C/fuzz_stackstate"
    $PY "$HERE/sequence/make_seeds.py" "$C/fuzz_sequence"
    $PY "$HERE/sky/make_seeds.py" "$C/fuzz_sky_files"
    $PY "$HERE/alpaca/seeds.py" "$C/fuzz_alpaca_decoders" "$C/fuzz_alpaca_exchange"
    for t in stream parse client; do $PY "$HERE/indi/make_seeds.py" "$C/fuzz_indi_$t"; done
    $PY "$HERE/capture/make_seeds.py" "$C/fuzz_capture_settings" "$C/fuzz_capture_cmdline"
    "$BIN/colorstate_seed" "$C/fuzz_colorstate"
    $PY "$HERE/phd2/make_seeds.py" "$C/fuzz_phd2_stream"
    $PY "$HERE/annotate/make_seeds.py" "$C/fuzz_annotate"
    $PY "$HERE/ridaro/make_seeds.py" "$C/fuzz_ridaro_session" "$C/fuzz_ridaro_cmdline" "$C/fuzz_ridaro_request"
    $PY "$HERE/starsrc/make_seeds.py" "$C/fuzz_starsrc" "$OUT/starsrc-list.csv"
    [ -s "$OUT/starsrc-list.csv" ] && "$BIN/starsrc_seed" "$OUT/starsrc-list.csv" "$C/fuzz_starsrc/own-stars"
    "$BIN/camera_sidecar_seed" "$C/fuzz_camera_sidecar"
    $PY "$HERE/syscam/make_seeds.py" "$C/fuzz_v4l2_frames"
    $PY "$HERE/solve/make_seeds.py" "$C/fuzz_solve_args"
    $PY "$HERE/sensor/make_seeds.py" "$C/fuzz_sensor_csv"
    $PY "$HERE/starimport/make_seeds.py" "$C/fuzz_star_import"
    touch "$C/.seeded-2"
}
seed >/dev/null

run() { # target seconds
    local t="$1" folder="" e
    for e in $ALL; do [ "${e%%:*}" = "$t" ] && folder="${e#*:}"; done
    local dirs=("$C/$t")
    [ -d "$HERE/$folder/regressions/$t" ] && dirs+=("$HERE/$folder/regressions/$t")
    local work log="$OUT/findings/$t.log"
    work="$(mktemp -d "${TMPDIR:-/tmp}/zorv-fuzz-$t.XXXXXX")"
    # Each run in a folder of its own: the targets write their files below TMPDIR.
    if (cd "$work" && TMPDIR="$work" "$BIN/$t" -max_total_time="$2" -rss_limit_mb=2048 -timeout=25 \
        -artifact_prefix="$OUT/findings/$t-" -print_final_stats=1 "${dirs[@]}" >"$log" 2>&1); then
        echo "$t: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') inputs, clean"
        rm -rf "$work"
    else
        echo "$t: FOUND something, see $log"
        rm -rf "$work"
        return 1
    fi
}
export -f run
export ALL C HERE BIN OUT
printf '%s\n' "$@" | xargs -P "${ZORV_FUZZ_PARALLEL:-4}" -I{} bash -c "run {} $SECS"
