"""test_packages.py -- what cpack makes from the two build trees: the Windows zip (a
stripped tovrak-lan.exe under 4 MB and its background runner tovrak-lan-tray.exe,
each with its version resource and icon, and the README) and the Debian package,
installed into a throwaway root, whose systemd user unit is valid and whose command
starts a node that serves. The Windows installer is tested under Wine
(test_desktop.py)."""

import os
import re
import shlex
import shutil
import signal
import struct
import subprocess
import tempfile
import zipfile

import pytest

import netlab
from netlab import poll

VERSION = "1.0.0"
LINUX_BUILD = os.path.dirname(netlab.nodeBinary())
WIN_BUILD = os.path.dirname(os.environ.get("TOVRAK_WIN_EXE") or os.path.join(netlab.REPO, "build-win", "x"))


def cpack(buildDir, outDir):
    """Runs cpack on an already built tree, writing only below outDir."""
    if not os.path.exists(os.path.join(buildDir, "CPackConfig.cmake")):
        pytest.skip(f"{buildDir} is not configured (./test builds it)")
    r = subprocess.run(["cpack", "-B", str(outDir)], cwd=buildDir, stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    return outDir


# ---- reading a PE file's resources ---------------------------------------------------

RT_ICON, RT_GROUP_ICON, RT_VERSION = 3, 14, 16


def peSections(data):
    """(name, virtual address, virtual size, file offset) of each section, and the
    resource directory's RVA."""
    assert data[:2] == b"MZ"
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[pe:pe + 4] == b"PE\0\0"
    count, optSize = struct.unpack_from("<H", data, pe + 6)[0], struct.unpack_from("<H", data, pe + 20)[0]
    opt = pe + 24
    assert struct.unpack_from("<H", data, opt)[0] == 0x20B, "not a 64-bit program"
    resourceRVA = struct.unpack_from("<I", data, opt + 112 + 8 * 2)[0]
    sections = []
    for i in range(count):
        name, vsize, vaddr, _, rawPtr = struct.unpack_from("<8sIIII", data, opt + optSize + 40 * i)
        sections.append((name.rstrip(b"\0").decode(), vaddr, vsize, rawPtr))
    return sections, resourceRVA


def peResources(data):
    """{resource type id: [data of each resource of that type]}."""
    sections, rva = peSections(data)

    def offset(r):
        for _, vaddr, vsize, rawPtr in sections:
            if vaddr <= r < vaddr + vsize:
                return rawPtr + r - vaddr
        raise AssertionError(f"RVA {r:#x} in no section")

    base = offset(rva)
    found = {}

    def walk(dirOffset, typeID, depth):
        named, ids = struct.unpack_from("<HH", data, base + dirOffset + 12)
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", data, base + dirOffset + 16 + 8 * i)
            t = name if depth == 0 else typeID
            if target & 0x80000000:
                walk(target & 0x7FFFFFFF, t, depth + 1)
            else:
                dataRVA, size = struct.unpack_from("<II", data, base + target)
                found.setdefault(t, []).append(data[offset(dataRVA):offset(dataRVA) + size])
    walk(0, None, 0)
    return found


def versionString(block, key):
    """The value of one string of a VS_VERSIONINFO block."""
    k = key.encode("utf-16-le") + b"\0\0"
    at = block.index(k) + len(k)
    at += -at % 4  # values start on a 32-bit boundary
    end = at
    while block[end:end + 2] != b"\0\0":
        end += 2
    return block[at:end].decode("utf-16-le")


def test_windows_zip_holds_the_stripped_programs_with_version_and_icon(tmp_path):
    out = cpack(WIN_BUILD, tmp_path)
    path = out / f"tovrak-lan-{VERSION}-windows-x64.zip"
    top = f"tovrak-lan-{VERSION}-windows-x64/"
    with zipfile.ZipFile(path) as z:
        assert sorted(z.namelist()) == [top + "README.txt", top + "tovrak-lan-tray.exe", top + "tovrak-lan.exe"]
        exes = {name: z.read(top + name) for name in ("tovrak-lan.exe", "tovrak-lan-tray.exe")}
        with open(os.path.join(netlab.REPO, "README.md"), "rb") as f:
            assert z.read(top + "README.txt") == f.read()

    for name, exe in exes.items():
        assert len(exe) < 4 * 1024 * 1024, name
        sections, _ = peSections(exe)
        assert not [s for s in sections if s[0].startswith((".debug", "/"))], f"debug sections left in {name}"

        res = peResources(exe)
        (version,) = res[RT_VERSION]
        fixed = version.index(struct.pack("<I", 0xFEEF04BD))
        ms, ls = struct.unpack_from("<II", version, fixed + 8)
        assert (ms >> 16, ms & 0xFFFF, ls >> 16) == tuple(int(x) for x in VERSION.split("."))
        for key, want in (("FileVersion", VERSION), ("ProductVersion", VERSION), ("ProductName", "tovrak-lan"),
                          ("OriginalFilename", name)):
            assert versionString(version, key) == want, (name, key)
        assert len(res[RT_GROUP_ICON]) == 1
        with open(os.path.join(netlab.REPO, "packaging", "tovrak-lan.ico"), "rb") as f:
            assert len(res[RT_ICON]) == struct.unpack_from("<H", f.read(), 4)[0]
    # The runner is a Windows program (the GUI subsystem): it opens no console.
    pe = struct.unpack_from("<I", exes["tovrak-lan-tray.exe"], 0x3C)[0]
    assert struct.unpack_from("<H", exes["tovrak-lan-tray.exe"], pe + 24 + 68)[0] == 2  # IMAGE_SUBSYSTEM_WINDOWS_GUI


# ---- the Debian package ---------------------------------------------------------------

def installInto(root, deb):
    """dpkg -i into an empty root whose package database holds only this machine's
    copies of the package's dependencies, so that dpkg checks them for real."""
    admin = os.path.join(root, "var", "lib", "dpkg")
    for d in ("info", "updates", "triggers"):
        os.makedirs(os.path.join(admin, d))
    depends = subprocess.run(["dpkg-deb", "-f", deb, "Depends"], capture_output=True, text=True,
                             check=True).stdout
    names = [re.match(r"\s*([^\s(]+)", d).group(1) for d in depends.split(",") if d.strip()]
    stanzas = [subprocess.run(["dpkg-query", "-s", n], capture_output=True, text=True, check=True).stdout
               for n in names]
    with open(os.path.join(admin, "status"), "w") as f:
        f.write("\n".join(s.strip() + "\n" for s in stanzas))
    r = subprocess.run(["dpkg", f"--root={root}", "--force-not-root", "--log=/dev/null", "-i", deb],
                       stdin=subprocess.DEVNULL, capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    return names


def test_debian_package_installs_and_its_user_unit_starts_the_node(tmp_path, makeLab):
    out = cpack(LINUX_BUILD, tmp_path / "out")
    deb = str(out / f"tovrak-lan_{VERSION}_amd64.deb")
    info = subprocess.run(["dpkg-deb", "-f", deb, "Package", "Version", "Architecture"], capture_output=True,
                          text=True, check=True).stdout
    assert info.split("\n")[:3] == ["Package: tovrak-lan", f"Version: {VERSION}", "Architecture: amd64"]

    root = str(tmp_path / "root")
    deps = installInto(root, deb)
    assert "libc6" in deps
    unitPath = os.path.join(root, "usr/lib/systemd/user/tovrak-lan.service")
    program = os.path.join(root, "usr/bin/tovrak-lan")
    assert os.access(program, os.X_OK)
    assert os.path.exists(os.path.join(root, "usr/share/doc/tovrak-lan/README.md"))
    # Stripped: far smaller than the build's own binary with its debug information.
    assert os.path.getsize(program) < os.path.getsize(netlab.nodeBinary()) / 2

    with open(unitPath) as f:
        unit = f.read()
    assert re.search(r"^\[Install\]\nWantedBy=default\.target$", unit, re.M)
    execStart = shlex.split(re.search(r"^ExecStart=(.*)$", unit, re.M).group(1))
    assert execStart == ["/usr/bin/tovrak-lan"]

    # systemd's own check, with the command pointed into the throwaway root.
    analyze = shutil.which("systemd-analyze")
    if analyze:
        check = tmp_path / "tovrak-lan.service"
        check.write_text(unit.replace("ExecStart=/usr/bin/tovrak-lan", f"ExecStart={program}"))
        # The user's other units name sockets in the runtime folder, whose paths must
        # fit a socket address (108 bytes): a short folder of its own, not under tmp_path.
        runtime = tempfile.mkdtemp(prefix="tv-xdg-")
        try:
            r = subprocess.run([analyze, "--user", "verify", str(check)], capture_output=True, text=True,
                               env={**os.environ, "XDG_RUNTIME_DIR": runtime})
        finally:
            shutil.rmtree(runtime, ignore_errors=True)
        assert (r.returncode, r.stdout + r.stderr) == (0, "")

    # What the user manager runs: the command alone, in the user's home.
    host = makeLab(1).hosts[0]
    home = tmp_path / "home"
    home.mkdir()
    with open(tmp_path / "out.txt", "wb") as outFile, open(tmp_path / "err.txt", "wb") as errFile:
        proc = subprocess.Popen(host.cmd(os.path.join(root, execStart[0].lstrip("/"))), cwd=home,
                                env={"HOME": str(home), "PATH": "/usr/bin:/bin"}, stdin=subprocess.DEVNULL,
                                stdout=outFile, stderr=errFile, start_new_session=True)
    try:
        banner = poll(lambda: netlab.parseBanner((tmp_path / "out.txt").read_text()), what="the banner")
        assert banner.dataDir == str(home / ".tovrak-lan")
        assert poll(lambda: host.http("GET", "/api/ping").json())["ver"] == VERSION
        assert host.http("GET", "/app/").status == 200
        proc.send_signal(signal.SIGTERM)  # how systemd stops a unit
        assert proc.wait(10) == 0
        assert os.path.exists(home / ".tovrak-lan" / "node.json")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
