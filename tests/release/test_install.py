"""The release's MSI as a Windows user and an administrator meet it, under
wine: installed silently, it holds the zip's files and a Start menu shortcut
to the client, and names itself in Installed apps; the same version again
repairs it; a newer version replaces an older one and leaves one copy; an
older one is refused with a message; and uninstalling leaves nothing.

tests/windows/run runs this after the Windows suite, in the same prefix,
where it has installed KZR2_WINDOWS_MSI before the suite (which tested the
installed exe). The tests run in order, each from the state that the one
before left. Needs WINEPREFIX, KZR2_WINE (wine64), an X display with
xdotool, and wixl and msitools for the older installer that it builds.
usage: python3 -m unittest -v tests/release/test_install.py"""
import os
import re
import shlex
import subprocess
import tempfile
import time
import unittest
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
MSI = Path(os.environ.get("KZR2_WINDOWS_MSI", "/nonexistent"))
ZIP = MSI.with_suffix(".zip")
VERSION = re.fullmatch(r"kzr2-client-(.*)-win64\.msi", MSI.name).group(1) if MSI.exists() else ""
OLDER = "0.9.0"
WINE = shlex.split(os.environ.get("KZR2_WINE", ""))
PREFIX = Path(os.environ.get("WINEPREFIX", "/nonexistent"))
DRIVE = PREFIX / "drive_c"
FOLDER = DRIVE / "Program Files" / "KZR-2 Client"
SHORTCUT = "KZR-2 Client.lnk"
UNINSTALL = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
# msiexec's code for a failed install (ERROR_INSTALL_FAILURE); wine's exit
# status keeps its low eight bits only.
INSTALL_FAILURE = 1603 & 0xFF


def windows_path(path):
    return "Z:" + str(path).replace("/", "\\")


def wine(*args, env=None, check=True):
    return subprocess.run([*WINE, *args], stdin=subprocess.DEVNULL, capture_output=True, timeout=120, check=check,
                          env=env)


def msiexec(*args, check=True):
    """Runs msiexec and gives its exit code. Its output goes nowhere: wine
    programs that it starts may hold a pipe open long after it ends."""
    return subprocess.run([*WINE, "msiexec", *args], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, timeout=120, check=check).returncode


def entries():
    """Installed apps: {key: {value name: data}} for each entry of ours."""
    shown = wine("reg", "query", UNINSTALL, "/s").stdout.decode(errors="replace").replace("\r", "")
    found = {}
    for block in shown.split("\n\n"):
        lines = block.strip().splitlines()
        if not lines or not lines[0].startswith("HKEY_"):
            continue
        values = dict(re.findall(r"^[ \t]+(\S+)[ \t]+REG_\w+[ \t]*(.*)$", "\n".join(lines[1:]), re.M))
        if values.get("DisplayName") == "KZR-2 Client":
            found[lines[0].rsplit("\\", 1)[1]] = values
    return found


def shortcuts():
    return sorted(p for p in DRIVE.rglob("*.lnk") if p.name == SHORTCUT)


def link_target(data):
    """The target, working folder and arguments of a shell link (.lnk):
    the local path of its LinkInfo and the strings that follow."""
    flags = int.from_bytes(data[0x14:0x18], "little")
    at = 0x4C
    if flags & 0x01:  # HasLinkTargetIDList
        at += 2 + int.from_bytes(data[at:at + 2], "little")
    target = None
    if flags & 0x02:  # HasLinkInfo
        size = int.from_bytes(data[at:at + 4], "little")
        local = int.from_bytes(data[at + 16:at + 20], "little")
        target = data[at + local:data.index(b"\0", at + local)].decode("mbcs" if os.name == "nt" else "latin-1")
        at += size
    strings = {}
    for flag, name in ((0x04, "name"), (0x08, "relative path"), (0x10, "working folder"), (0x20, "arguments")):
        if flags & flag:
            count = int.from_bytes(data[at:at + 2], "little")
            width = 2 if flags & 0x80 else 1
            text = data[at + 2:at + 2 + count * width].decode("utf-16-le" if width == 2 else "latin-1")
            # Wine counts a closing zero in.
            strings[name] = text.rstrip("\0")
            at += 2 + count * width
    return target, strings.get("working folder"), strings.get("arguments", "")


# Where Windows Installer keeps its records of a product (the Uninstall
# key among them), and the user's own settings. (All of the machine's
# Software takes wine 5 s to export.)
RECORDS = (r"HKLM\Software\Microsoft\Windows\CurrentVersion", r"HKLM\Software\Classes\Installer", r"HKCU\Software")


def snapshot():
    """Every file under C: and every registry key under RECORDS."""
    files = sorted(str(p.relative_to(DRIVE)) for p in DRIVE.rglob("*"))
    keys = []
    with tempfile.TemporaryDirectory() as work:
        for root in RECORDS:
            exported = Path(work) / "keys.reg"
            if wine("reg", "export", root, windows_path(exported), "/y", check=False).returncode != 0:
                continue  # not there (yet)
            data = exported.read_bytes()
            text = data.decode("utf-16" if data[:2] == b"\xff\xfe" else "latin-1")
            keys += [line for line in text.splitlines() if line.startswith("[")]
    return files, sorted(keys)


def zip_members(zip_path):
    with zipfile.ZipFile(zip_path) as archive:
        return {name: archive.read(name) for name in archive.namelist()}


def installed_files():
    return {p.name: p.read_bytes() for p in FOLDER.iterdir()} if FOLDER.exists() else {}


def setUpModule():
    global WORK, OLDER_MSI
    if not (WINE and MSI.exists() and PREFIX.is_dir()):
        raise unittest.SkipTest("needs KZR2_WINDOWS_MSI, KZR2_WINE and WINEPREFIX (tests/windows/run sets them)")
    # An older release from the same tree: the zip's exes (make-zip takes
    # every program from beside the client), with the texts and the
    # installer of version OLDER.
    WORK = tempfile.TemporaryDirectory(prefix="kzr2-install.")
    work = Path(WORK.name)
    with zipfile.ZipFile(ZIP) as archive:
        for name in archive.namelist():
            if name.endswith(".exe"):
                archive.extract(name, work)
    exe = str(work / "kzr2-client.exe")
    epoch = subprocess.run(["git", "-C", str(ROOT), "log", "-1", "--format=%ct"], capture_output=True, text=True,
                           check=True).stdout.strip()
    environment = dict(os.environ, SOURCE_DATE_EPOCH=epoch)
    for command in (["packaging/make-zip", exe, OLDER, str(work)],
                    ["packaging/make-msi", str(work / f"kzr2-client-{OLDER}-win64.zip"), OLDER, str(work)]):
        subprocess.run(command, cwd=ROOT, env=environment, check=True, capture_output=True)
    OLDER_MSI = work / f"kzr2-client-{OLDER}-win64.msi"


def tearDownModule():
    WORK.cleanup()


class InstalledTest(unittest.TestCase):
    maxDiff = None

    def assert_installed(self, version, zip_path):
        """One copy of that version: the zip's files, the shortcut, one
        entry in Installed apps."""
        self.assertEqual(installed_files(), zip_members(zip_path))
        self.assertIn(f"KZR-2 Client {version}".encode(), installed_files()["README.txt"])
        links = shortcuts()
        self.assertEqual(len(links), 1, links)
        target, folder, arguments = link_target(links[0].read_bytes())
        self.assertEqual(target, r"C:\Program Files\KZR-2 Client\kzr2-client.exe")
        self.assertEqual(folder.rstrip("\\"), r"C:\Program Files\KZR-2 Client")
        self.assertEqual(arguments, "")
        found = entries()
        self.assertEqual(len(found), 1, found)
        (values,) = found.values()
        self.assertEqual((values["DisplayVersion"], values["Publisher"]), (version, "Kazarine 2 client authors"))

    def assert_gone(self):
        self.assertFalse(FOLDER.exists(), installed_files().keys())
        self.assertEqual(shortcuts(), [])
        self.assertEqual(entries(), {})

    def test_1_installed_silently_as_the_zip_is_shipped(self):
        self.assert_installed(VERSION, ZIP)

    def test_2_the_same_version_again_repairs_it(self):
        (FOLDER / "README.txt").unlink()
        (FOLDER / "kzr2-client.exe").write_bytes(b"MZ broken")
        shortcuts()[0].unlink()
        self.assertEqual(msiexec("/i", windows_path(MSI), "/qn"), 0)
        self.assert_installed(VERSION, ZIP)

    def test_3_upgrade_downgrade_and_uninstall(self):
        self.assertEqual(msiexec("/x", windows_path(MSI), "/qn"), 0)
        self.assert_gone()
        before = snapshot()

        self.assertEqual(msiexec("/i", windows_path(OLDER_MSI), "/qn"), 0)
        self.assert_installed(OLDER, OLDER_MSI.with_suffix(".zip"))
        self.assertEqual(msiexec("/i", windows_path(MSI), "/qn"), 0)
        self.assert_installed(VERSION, ZIP)

        # Silent, as an administrator deploys it: refused, nothing changed.
        self.assertEqual(msiexec("/i", windows_path(OLDER_MSI), "/qn", check=False), INSTALL_FAILURE)
        self.assert_installed(VERSION, ZIP)
        # With its basic UI, a user is told why (wine traces the box's text).
        self.assertEqual(self.refused_with_a_box(), [
            f"A newer version of KZR-2 Client is already installed. Uninstall it first to install version {OLDER}."])
        self.assert_installed(VERSION, ZIP)

        self.assertEqual(msiexec("/x", windows_path(MSI), "/qn"), 0)
        self.assert_gone()
        after = snapshot()
        self.assertEqual([f for f in after[0] if f not in before[0]], [], "files left")
        self.assertEqual([k for k in after[1] if k not in before[1]], [], "registry keys left")

    def refused_with_a_box(self):
        """Runs the older installer with its basic UI, dismisses the box
        that it shows, and gives the texts of the boxes shown."""
        with tempfile.TemporaryFile() as errors:
            installer = subprocess.Popen([*WINE, "msiexec", "/i", windows_path(OLDER_MSI), "/qb"],
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=errors,
                                         env=dict(os.environ, WINEDEBUG="trace+msgbox"))
            try:
                deadline = time.monotonic() + 60
                texts = []
                while not texts and installer.poll() is None and time.monotonic() < deadline:
                    time.sleep(0.2)
                    errors.seek(0)
                    texts = re.findall(r'MSGBOX_OnInit L"(.*)"', errors.read().decode(errors="replace"))
                while installer.poll() is None and time.monotonic() < deadline:
                    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Install Failed$"],
                                           capture_output=True, text=True, timeout=10).stdout.split()
                    for box in found[:1]:
                        subprocess.run(["xdotool", "windowfocus", "--sync", box], capture_output=True, timeout=10)
                        subprocess.run(["xdotool", "key", "--window", box, "Return"], capture_output=True, timeout=10)
                    time.sleep(0.2)
                self.assertEqual(installer.wait(timeout=30), INSTALL_FAILURE)
                return texts
            finally:
                if installer.poll() is None:
                    installer.kill()
                    installer.wait()


if __name__ == "__main__":
    unittest.main()
