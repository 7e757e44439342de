#!/usr/bin/env bash
# Changes of shape, end to end: for each case of the table below a version 1
# tree is published by korvo-netd and installed by korvo, local damage is
# applied, and then either version 2 is published and installed (korvo
# update) or the installation is checked (korvo verify). Afterwards the
# installation must equal the expected tree (type, size, sha256 and, on
# Linux, the mode of every path, empty folders included), hold no part or
# temporary file, the command must exit as expected, and a second run must
# give the same (nothing stuck, nothing repaired again).
#
# Usage: tests/integration/shape_changes.sh [--build DIR] [--korvo COMMAND]
#   --korvo "wine .../korvo.exe" drives the Windows client against the same
#   Linux korvo-netd; cases that need POSIX links, FIFOs or modes are
#   skipped there with their reason.
# Prints one PASS, FAIL or SKIP line per case; exit status 1 on any failure.
set -euo pipefail
. "$(dirname "$0")/e2e_setup.sh"

# make_tree DIR ENTRY...: ENTRY is "d PATH" (an empty folder), "MODE
# PATH=TEXT" (a file holding TEXT and a newline; MODE f for 0644, else
# octal), or "random[:MODE] PATH=MIB" (MIB MiB of random bytes).
make_tree() {
    local dir=$1 entry kind rest path text
    shift
    mkdir -p "$dir"
    for entry in "$@"; do
        kind=${entry%% *}; rest=${entry#* }
        path=${rest%%=*}; text=${rest#*=}
        case $kind in
        d) mkdir -p "$dir/$path" ;;
        random*)
            mkdir -p "$(dirname "$dir/$path")"
            head -c $((text * 1048576)) /dev/urandom >"$dir/$path"
            [ "$kind" = random ] || chmod "${kind#random:}" "$dir/$path" ;;
        *)
            mkdir -p "$(dirname "$dir/$path")"
            printf '%s\n' "$text" >"$dir/$path"
            [ "$kind" = f ] || chmod "$kind" "$dir/$path" ;;
        esac
    done
}

# flip FILE OFFSET...: inverts the byte at each offset (write bits of a
# read-only file given back afterwards).
flip() {
    python3 - "$@" <<'PY'
import os, stat, sys
path, offsets = sys.argv[1], [int(o) for o in sys.argv[2:]]
mode = stat.S_IMODE(os.stat(path).st_mode)
os.chmod(path, mode | 0o200)
with open(path, "r+b") as f:
    for o in offsets:
        f.seek(o); b = f.read(1); f.seek(o); f.write(bytes([b[0] ^ 0xFF]))
os.chmod(path, mode)
PY
}

# ---------------------------------------------------------------------------
# The table. Each case function sets:
#   v1, v2    the trees (make_tree entries); no v2: the step is korvo verify
#   damage    shell code run in the installation after version 1 is installed
#             ($c is the case's directory, for things outside the installation)
#   extra     make_tree entries the expected tree holds besides the version
#   status    exit status of the step (default 0)
#   repaired  for verify: the paths korvo must report as "repaired"
#   restored  for verify: the paths korvo must report as "restored mode"
#   check     a function run after each run of the step, for what a listing
#             does not show (output lines, untouched outside targets, blocks)
#   posix     why the case needs the POSIX client (skipped under Wine)
#   options   extra depot publish options of version 2
# ---------------------------------------------------------------------------

case_folder_to_file_top() {
    v1=('f a/x=one' 'f a/sub/y=two' 'd a/empty' 'f keep.txt=same')
    v2=('f a=a is a file now' 'f keep.txt=same')
}
case_folder_to_file_deep() {
    v1=('f d/e/f/g/x=one' 'f d/e/f/g/h/y=two' 'f d/e/other=three')
    v2=('f d/e/f/g=g is a file now' 'f d/e/other=three')
}
case_file_to_folder() {
    v1=('f a=a file' 'f b/c=deep file' 'f top=top')
    v2=('f a/inner/z=now below a' 'f a/y=y' 'f b/c/d=below c' 'd b/c/e' 'f top=top')
}
case_user_folder_for_file() {
    v1=('f f.txt=top file' 'f dir/g.txt=deep file' 'f dir/h.txt=stays')
    damage='rm f.txt && mkdir -p f.txt/sub && echo user >f.txt/sub/note && rm dir/g.txt && mkdir dir/g.txt'
    repaired=(f.txt dir/g.txt)
}
case_user_file_for_folder() {
    v1=('f dir/a=a' 'f dir/sub/b=b' 'd dir/empty' 'f other=other')
    damage='rm -rf dir && echo "user file" >dir'
    repaired=(dir/a dir/sub/b)
}

# What is outside an installation that a link in it points to must stay as
# it is: its listing before and after, modes and times included.
outside_tree() {
    make_tree "$c/outside" 'f target.txt=outside file' 'f folder/inside.txt=outside folder' 'd folder/empty'
    find "$c/outside" -exec touch -d '2001-02-03 04:05:06' {} +
    outside_before=$(cd "$c/outside" && find . -printf '%p %y %m %s %T@\n' | sort && cat target.txt folder/inside.txt)
}
outside_untouched() {
    local now; now=$(cd "$c/outside" && find . -printf '%p %y %m %s %T@\n' | sort && cat target.txt folder/inside.txt)
    [ "$now" = "$outside_before" ] || { echo "    the tree outside the installation changed"; return 1; }
}
case_links_where_entries_belong() {
    posix='a Unix symbolic link looks like its target under Wine'
    v1=('f f.txt=file' 'f g.txt=file too' 'f d/inside.txt=in d' 'f e/inside.txt=in e')
    outside_tree
    damage='ln -sf "$c/outside/target.txt" f.txt && rm g.txt && ln -s "$c/outside/folder" g.txt &&
            rm -rf d && ln -s "$c/outside/folder" d && rm -rf e && ln -s "$c/outside/target.txt" e'
    repaired=(f.txt g.txt d/inside.txt e/inside.txt)
    check=outside_untouched
}
case_link_for_folder_on_upgrade() {
    posix='a Unix symbolic link looks like its target under Wine'
    v1=('f d/inside.txt=in d' 'f top=top')
    v2=('f d/inside.txt=in d, version 2' 'f d/new.txt=new in d' 'f d/sub/deeper=deeper' 'f top=top')
    outside_tree
    damage='rm -rf d && ln -s "$c/outside/folder" d'
    check=outside_untouched
}
case_fifos_where_entries_belong() {
    posix='FIFOs are POSIX only'
    v1=('f f.txt=file' 'f d/inside.txt=in d' 'f d/sub/x=x')
    damage='rm f.txt && mkfifo f.txt && rm -rf d/sub && mkfifo d/sub'
    repaired=(f.txt d/sub/x)
}
case_removed_folders() {
    v1=('f gone/a=a' 'f gone/sub/b=b' 'd gone/sub/empty' 'f deep/x/y/z=z' 'd deep/x/w' 'f stay/c=c' 'd empty-gone')
    v2=('f stay/c=c' 'f deep/keep=keep')
}
# The kept folder is reported by the upgrade that left it (every line names
# old or a folder below it), and not again by a later run.
kept_once() {
    local kept; kept=$(grep -c 'Kept folder' "$work/client.out" || true)
    if [ "$run_index" = 1 ] && { [ "$kept" = 0 ] || grep 'Kept folder' "$work/client.out" | grep -qv '/old'; }; then
        echo "    expected 'Kept folder' lines naming old, found $kept:"; sed 's/^/      /' "$work/client.out" | head -n 5
        return 1
    fi
    if [ "$run_index" = 2 ] && [ "$kept" != 0 ]; then echo "    the kept folder is reported again"; return 1; fi
}
case_removed_folder_with_user_file() {
    v1=('f old/a=a' 'f old/sub/b=b' 'f old/other/c=c' 'f stay=stay')
    damage='echo mine >old/sub/user.txt'
    v2=('f stay=stay')
    extra=('f old/sub/user.txt=mine')
    check=kept_once
}
case_modes_on_upgrade() {
    posix='file modes are POSIX only'
    v1=('0755 bin/tool=tool' 'f lib/data=data' '0444 ro.txt=read-only' '0555 bin/ro-tool=read-only tool'
        '0700 bin/own=owner only' '0604 odd=odd bits' '0744 one-x=one execute bit' '4755 setuid=set-id bit')
    v2=('f bin/tool=tool' '0755 lib/data=data' '0644 ro.txt=read-only' '0555 bin/ro-tool=read-only tool'
        '0700 bin/own=owner only' '0604 odd=odd bits' '0444 one-x=one execute bit' '4755 setuid=set-id bit')
}
case_modes_restored_by_verify() {
    posix='file modes are POSIX only'
    v1=('f a=a' '0755 b=b' '0444 c=c' 'f d=d' '0755 e=e' 'f same=same')
    damage='chmod 0000 a b c && chmod 0777 d && chmod 0644 e'
    restored=(a b c d e)
}
damaged_blocks_only() {
    [ "$run_index" = 1 ] || return 0
    local big ro expected
    big=$(file_id "$app" 'big.bin'); ro=$(file_id "$app" 'sub\read-only.bin')
    expected=$(printf '%s\n' "$big:10:1" "$big:77:1" "$ro:3:1" | sort -t: -k1,1n -k2,2n)
    [ "$(blocks_fetched "$app" "$log_from")" = "$expected" ] && return 0
    echo "    file blocks fetched (file:first:count, the first 8 of $(blocks_fetched "$app" "$log_from" | wc -l)):" \
        $(blocks_fetched "$app" "$log_from" | head -n 8) "; expected:" $expected
    return 1
}
case_two_bytes_in_large_files() {
    v1=('random big.bin=6' 'random:0444 sub/read-only.bin=3' 'f small.txt=small')
    damage='flip big.bin $((10 * 32768 + 5)) $((77 * 32768 + 32767)) && flip sub/read-only.bin $((3 * 32768))'
    repaired=(big.bin sub/read-only.bin)
    check=damaged_blocks_only
}
# One message names every name the Windows client cannot hold, the one that
# is not UTF-8 with its byte as \xE9.
names_refused() {
    local name found
    for name in 'notes:v2.txt' 'q?' 'CON' 'aux.txt' 'dot.' 'pi|pe' 'caf\xE9.txt'; do
        found=0
        if [ "$name" = 'caf\xE9.txt' ]; then grep -qiF "$name" "$work/client.out" && found=1
        else grep -qF "$name" "$work/client.out" && found=1; fi
        [ "$found" = 1 ] && continue
        echo "    the error does not name $name:"; sed 's/^/      /' "$work/client.out" | head -n 8
        return 1
    done
    [ "$(grep -c 'aux\.txt' "$work/client.out")" = 1 ] ||
        { echo "    more than one message names the refused names:"; sed 's/^/      /' "$work/client.out" | head -n 8; return 1; }
}
case_names_windows_cannot_hold() {
    v1=('f ok.txt=version 1' 'f sub/kept.txt=kept')
    v2=('f ok.txt=version 2' 'f sub/kept.txt=kept' 'f notes:v2.txt=colon' 'f q?=question' 'f CON=console'
        'f aux.txt=device' 'f dot.=dot' 'f space =space' 'f sub/pi|pe=pipe' $'f caf\xe9.txt=latin-1'
        'f ÉCOLE.txt=upper' 'f école.txt=lower')
    options=(--allow-names-for linux)
    # The Windows client refuses the manifest before it changes anything.
    if [ "$windows" = 1 ]; then status=2; expect_v1=1; check=names_refused; fi
}

cases=(folder_to_file_top folder_to_file_deep file_to_folder user_folder_for_file user_file_for_folder
       links_where_entries_belong link_for_folder_on_upgrade fifos_where_entries_belong removed_folders
       removed_folder_with_user_file modes_on_upgrade modes_restored_by_verify two_bytes_in_large_files
       names_windows_cannot_hold)

# reported WORD: the paths of korvo's "WORD PATH" lines, one a line, sorted,
# with "/" for a Windows separator.
reported() { { grep "^$1 " "$work/client.out" || true; } | sed "s/^$1 //; s#\\\\#/#g" | sort; }

failures=0 app=110
for name in "${cases[@]}"; do
    c=$work/$name app=$((app + 1))
    v1=() v2=() extra=() repaired=() restored=() options=() damage= status=0 check= posix= expect_v1=0
    mkdir -p "$c"
    "case_$name"
    if [ "$windows" = 1 ] && [ -n "$posix" ]; then echo "SKIP $name: $posix"; continue; fi
    problem=
    make_tree "$c/v1" "${v1[@]}"
    "$bin/korvo-netd" app create "$net" "$app" "$name" >/dev/null
    listing "$c/v1" source >"$c/v1.list"
    if ! publish "$app" "$c/v1"; then
        problem="publishing version 1 failed: $(head -n 3 "$work/publish.out" | tr '\n' ' ')"
    elif ! client update "$app" "$c/dir"; then
        problem="installing version 1 failed: $(tail -n 3 "$work/client.out" | tr '\n' ' ')"
    elif ! same_tree "$c/v1.list" "$c/dir" >"$c/why"; then
        problem="version 1 is not installed as published"$'\n'"$(cat "$c/why")"
    fi
    if [ -z "$problem" ]; then
        [ -z "$damage" ] || (cd "$c/dir" && eval "$damage")
        step=verify; source_tree=$c/v1
        if [ ${#v2[@]} -gt 0 ]; then
            make_tree "$c/v2" "${v2[@]}"
            step=update; source_tree=$c/v2
            publish "$app" "$c/v2" "${options[@]}" ||
                problem="publishing version 2 failed: $(head -n 3 "$work/publish.out" | tr '\n' ' ')"
        fi
    fi
    if [ -z "$problem" ]; then
        [ "$expect_v1" = 1 ] && source_tree=$c/v1
        cp -a "$source_tree" "$c/expect"
        make_tree "$c/expect" "${extra[@]}"
        listing "$c/expect" source >"$c/expect.list"
        for run_index in 1 2; do
            log_from=$(log_lines)
            got=0; client "$step" "$app" "$c/dir" || got=$?
            cp "$work/client.out" "$c/$step.$run_index.out"
            if [ "$got" != "$status" ]; then
                problem="run $run_index of korvo $step exits $got, expected $status: $(tail -n 3 "$work/client.out" | tr '\n' ' ')"
            elif ! same_tree "$c/expect.list" "$c/dir" >"$c/why"; then
                problem="after run $run_index of korvo $step"$'\n'"$(cat "$c/why")"
            elif [ "$step" = verify ]; then
                # The first run reports exactly what it fixed, the second nothing.
                want_repaired=$([ "$run_index" = 1 ] && [ ${#repaired[@]} -gt 0 ] && printf '%s\n' "${repaired[@]}" | sort || true)
                want_restored=$([ "$run_index" = 1 ] && [ ${#restored[@]} -gt 0 ] && printf '%s\n' "${restored[@]}" | sort || true)
                if [ "$(reported repaired)" != "$want_repaired" ]; then
                    problem="run $run_index of korvo verify reports: $(grep '^repaired ' "$work/client.out" | tr '\n' ' ')(expected repaired: $(echo $want_repaired))"
                elif [ "$(reported 'restored mode')" != "$want_restored" ]; then
                    problem="run $run_index of korvo verify reports: $(grep '^restored mode ' "$work/client.out" | tr '\n' ' ')(expected restored mode: $(echo $want_restored))"
                fi
            fi
            if [ -z "$problem" ] && [ -n "$check" ] && ! "$check" >"$c/why"; then
                problem="after run $run_index of korvo $step"$'\n'"$(cat "$c/why")"
            fi
            [ -z "$problem" ] || break
        done
    fi
    if [ -z "$problem" ]; then
        echo "PASS $name"
    else
        echo "FAIL $name: $problem"
        failures=$((failures + 1))
    fi
done
echo "$failures of ${#cases[@]} cases failed"
[ "$failures" = 0 ]
