# Sourced by tests/integration/real_tree.sh and bench/realtree_vs_rsync.sh:
# copies of real system trees that `korvo-netd depot publish --follow-links`
# takes whole. Needs python3.

# copy_tree DEST MB SOURCE...: copies the top-level entries of each SOURCE
# into DEST/<name of SOURCE>/: the files and folders in name order, each
# with the top-level links to it (a library's links, say), then the other
# links, leaving out an entry that would take the copy past MB megabytes
# (10^6 bytes, links followed; 0: no limit) or is the same folder as an
# earlier SOURCE. Symbolic links that resolve inside their SOURCE stay
# links (made relative; left out when their target is not in the copy, and
# when they point to a folder holding them, which would never end); links
# that resolve outside are replaced by a copy of what they point to;
# dangling links, FIFOs, sockets and devices are left out. Of two names of one folder that differ only in
# ASCII letter case (one manifest cannot hold both) the second is left out.
# With windows=1 (set by e2e_setup.sh) names a Windows file system cannot
# hold, and names equal after Unicode case folding, are left out too: a
# publish without --allow-names-for then checks the project's own rule
# against the copy.
copy_tree() {
    python3 - "${windows:-0}" "$@" <<'PY'
import os, shutil, stat, sys
windows, dest, mb, sources = sys.argv[1] == "1", sys.argv[2], int(sys.argv[3]), [os.path.realpath(s) for s in sys.argv[4:]]
budget = mb * 1000000

def windows_can_hold(name):
    try:
        text = os.fsencode(name).decode("utf-8")
    except UnicodeDecodeError:
        return False
    if any(ord(c) < 0x20 or c in '<>:"/\\|?*\x7f' for c in text) or text[-1] in ". ":
        return False
    stem = text.split(".")[0].rstrip(" ").upper()
    if stem in ("CON", "PRN", "AUX", "NUL") or (len(stem) == 4 and stem[:3] in ("COM", "LPT") and stem[3] in "123456789"):
        return False
    return len(text.encode("utf-16-le")) // 2 <= 255

def kept_names(path):
    seen, kept = set(), []
    for name in sorted(os.listdir(path)):
        fold = "".join(c.lower() if "A" <= c <= "Z" else c for c in name)
        if windows:
            if not windows_can_hold(name):
                continue
            fold = fold.casefold()
        if fold not in seen:
            seen.add(fold)
            kept.append(name)
    return kept

def size_of(path, chain=()):  # bytes below path as a publish following links reads them
    if os.path.isfile(path):
        return os.path.getsize(path)
    real = os.path.realpath(path)
    if not os.path.isdir(path) or real in chain:
        return 0  # dangling, or a link back to a folder being walked: left out
    return sum(size_of(os.path.join(path, n), chain + (real,)) for n in os.listdir(path))

def copy_entry(src, s, d):
    st = os.lstat(s)
    if stat.S_ISLNK(st.st_mode):
        real = os.path.realpath(s)
        if s.startswith(real + os.sep) or not os.path.exists(real):
            return
        if real.startswith(src + os.sep):
            os.symlink(os.path.relpath(os.path.join(dest_of[src], os.path.relpath(real, src)), os.path.dirname(d)), d)
        elif os.path.isdir(real):
            if not src.startswith(real + os.sep):
                shutil.copytree(real, d, symlinks=False, ignore_dangling_symlinks=True,
                                ignore=lambda p, names: [n for n in names if n not in kept_names(p)])
        elif os.path.isfile(real):
            shutil.copy2(real, d)
    elif stat.S_ISDIR(st.st_mode):
        os.mkdir(d)
        for name in kept_names(s):
            copy_entry(src, os.path.join(s, name), os.path.join(d, name))
        shutil.copystat(s, d)
    elif stat.S_ISREG(st.st_mode):
        shutil.copy2(s, d)

dest_of, total = {}, 0
for src in sources:
    dest_of[src] = os.path.join(dest, os.path.basename(src))
    os.makedirs(dest_of[src], exist_ok=True)
    names = kept_names(src)
    links = [n for n in names if os.path.islink(os.path.join(src, n))]
    # Each file or folder comes with the top-level links to it (a library's
    # links, say); the budget counts what a publish following links reads.
    links_to = {}
    for n in links:
        real = os.path.realpath(os.path.join(src, n))
        if os.path.dirname(real) == src and os.path.basename(real) in names:
            links_to.setdefault(os.path.basename(real), []).append(n)
    grouped = {n for group in links_to.values() for n in group}
    for name in [n for n in names if n not in links] + [n for n in links if n not in grouped]:
        s = os.path.join(src, name)
        if os.path.realpath(s) in sources[:sources.index(src)]:
            continue
        group = [name] + links_to.get(name, [])
        size = size_of(s) * len(group)
        if budget and total + size > budget:
            continue
        total += size
        for n in group:
            copy_entry(src, os.path.join(src, n), os.path.join(dest_of[src], n))
# Links whose target was left out of the copy.
for d, dirs, files in os.walk(dest):
    for name in dirs + files:
        p = os.path.join(d, name)
        if os.path.islink(p) and not os.path.exists(p):
            os.unlink(p)
PY
}
