"""The contents of the release artifacts in dist/ (tools/release makes
them): what each holds, what the exe imports and says about itself, how
its programs are hardened, and that nothing in them depends on when or
where they were built.
KZR2_DIST names another folder.
usage: python3 -m unittest -v tests/release/test_artifacts.py"""
import bisect
import gzip
import io
import os
import re
import struct
import subprocess
import tarfile
import tempfile
import time
import unittest
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
DIST = Path(os.environ.get("KZR2_DIST", ROOT / "dist"))
VERSION = re.search(r"project\(kzr2_client VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text()).group(1)
DEB = DIST / f"kzr2-client_{VERSION}_amd64.deb"
ZIP = DIST / f"kzr2-client-{VERSION}-win64.zip"
MSI = DIST / f"kzr2-client-{VERSION}-win64.msi"
EPOCH = int(subprocess.run(["git", "-C", str(ROOT), "log", "-1", "--format=%ct"], capture_output=True, text=True,
                           check=True).stdout)

# Windows' own DLLs, present on every Windows from 7 on; anything else would
# have to ship in the zip. The client alone reads the table of TCP
# connections and their processes (iphlpapi.dll).
ALLOWED_IMPORTS = {"kzr2-client.exe": {"kernel32.dll", "msvcrt.dll", "user32.dll", "ws2_32.dll", "advapi32.dll",
                                       "iphlpapi.dll"},
                   "kzr2-check-server.exe": {"kernel32.dll", "msvcrt.dll", "user32.dll", "ws2_32.dll",
                                             "advapi32.dll"}}

# The example servers' sources, which both packages ship.
EXAMPLES = ["example-server-linux.c", "example-server-windows.c"]

# The application manifest's supportedOS entries: Windows 7, 8, 8.1, 10 and 11.
SUPPORTED_OS = {"35138b9a-5d96-4fbd-8e2d-a2440225f93a", "4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38",
                "1f676c76-80e1-4239-95bb-83d0f6d0da78", "8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a"}


def run(*command):
    return subprocess.run(command, capture_output=True, check=True).stdout


def setUpModule():
    global UNPACKED, EXE, CHECKER_EXE, DEB_ROOT
    UNPACKED = tempfile.TemporaryDirectory(prefix="kzr2-artifacts.")
    with zipfile.ZipFile(ZIP) as archive:
        EXE = Path(archive.extract("kzr2-client.exe", UNPACKED.name))
        CHECKER_EXE = Path(archive.extract("kzr2-check-server.exe", UNPACKED.name))
    DEB_ROOT = Path(UNPACKED.name) / "deb"
    run("dpkg-deb", "-x", str(DEB), str(DEB_ROOT))


def tearDownModule():
    UNPACKED.cleanup()


class DistTest(unittest.TestCase):
    def test_dist_holds_the_artifacts_and_their_sums(self):
        self.assertEqual(sorted(p.name for p in DIST.iterdir()), sorted(["SHA256SUMS", DEB.name, ZIP.name, MSI.name]))
        names = [line.split()[1] for line in (DIST / "SHA256SUMS").read_text().splitlines()]
        self.assertEqual(sorted(names), sorted([DEB.name, ZIP.name, MSI.name]))

    def test_no_build_path_in_any_program(self):
        for program in (EXE, CHECKER_EXE, DEB_ROOT / "usr/bin/kzr2-client", DEB_ROOT / "usr/bin/kzr2-check-server"):
            with self.subTest(program=program.name):
                self.assertNotIn(str(ROOT).encode(), program.read_bytes())


class DebTest(unittest.TestCase):
    def field(self, name):
        return run("dpkg-deb", "-f", str(DEB), name).decode().strip()

    def test_holds_the_client_the_checker_and_their_documents_only(self):
        files = sorted(str(p.relative_to(DEB_ROOT)) for p in DEB_ROOT.rglob("*") if not p.is_dir())
        self.assertEqual(files, ["usr/bin/kzr2-check-server", "usr/bin/kzr2-client",
                                 "usr/share/doc/kzr2-client/changelog.gz", "usr/share/doc/kzr2-client/copyright",
                                 "usr/share/doc/kzr2-client/examples/example-server-linux.c",
                                 "usr/share/doc/kzr2-client/examples/example-server-windows.c",
                                 "usr/share/doc/kzr2-client/server-contract.md",
                                 "usr/share/man/man1/kzr2-check-server.1.gz", "usr/share/man/man1/kzr2-client.1.gz"])

    def test_example_servers_are_the_trees_tested_sources(self):
        # The tests build and run the tree's; the package must ship those bytes.
        for name in EXAMPLES:
            with self.subTest(example=name):
                shipped = DEB_ROOT / "usr/share/doc/kzr2-client/examples" / name
                self.assertEqual(shipped.read_bytes(), (ROOT / "examples" / name).read_bytes())
                self.assertEqual(shipped.stat().st_mode & 0o777, 0o644)

    def test_control_fields(self):
        self.assertEqual(self.field("Package"), "kzr2-client")
        self.assertEqual(self.field("Version"), VERSION)
        self.assertEqual(self.field("Architecture"), "amd64")
        depends = [relation.strip() for relation in self.field("Depends").split(",")]
        # Debian's shlibs file says only ">= 1"; the client needs 1.15.
        self.assertEqual([d for d in depends if d.startswith("libcivetweb1")], ["libcivetweb1 (>= 1.15)"])
        self.assertTrue(any(d.startswith("libc6 ") for d in depends), depends)

    def test_documents_name_the_version_and_carry_no_time_of_their_own(self):
        doc = DEB_ROOT / "usr/share/doc/kzr2-client"
        man = DEB_ROOT / "usr/share/man/man1/kzr2-client.1.gz"
        checker_man = DEB_ROOT / "usr/share/man/man1/kzr2-check-server.1.gz"
        for compressed in (doc / "changelog.gz", man, checker_man):
            with self.subTest(file=compressed.name):
                header = compressed.read_bytes()[:10]
                # gzip -n: no file name (flag 0x08) and a zero time.
                self.assertEqual(header[3] & 0x08, 0)
                self.assertEqual(header[4:8], b"\0\0\0\0")
        self.assertTrue(gzip.decompress((doc / "changelog.gz").read_bytes()).decode().startswith(
            f"kzr2-client ({VERSION}) "))
        self.assertIn(f'"kzr2-client {VERSION}"', gzip.decompress(man.read_bytes()).decode())
        checker_page = gzip.decompress(checker_man.read_bytes()).decode()
        self.assertIn(f'"kzr2-client {VERSION}"', checker_page)
        # The page names where the contract that the checker's failures point to lies.
        self.assertIn("/usr/share/doc/kzr2-client/server-contract.md", checker_page)
        self.assertIn("/usr/share/doc/kzr2-client/examples/", checker_page)
        self.assertTrue((doc / "server-contract.md").read_text().startswith("# The KZR-2 Server contract\n"))
        self.assertTrue((doc / "copyright").read_text().startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))

    def test_every_file_has_the_time_of_the_last_commit(self):
        data = io.BytesIO(run("dpkg-deb", "--fsys-tarfile", str(DEB)))
        with tarfile.open(fileobj=data) as tar:
            for member in tar.getmembers():
                with self.subTest(member=member.name):
                    self.assertEqual(member.mtime, EPOCH)
                    self.assertEqual((member.uname, member.gname), ("root", "root"))


class ZipTest(unittest.TestCase):
    def test_entries_in_a_fixed_order_with_the_time_of_the_last_commit(self):
        with zipfile.ZipFile(ZIP) as archive:
            entries = archive.infolist()
        self.assertEqual([e.filename for e in entries], ["kzr2-client.exe", "kzr2-check-server.exe", "README.txt",
                                                         "server-contract.md", "example-server-windows.c",
                                                         "example-server-linux.c", "THIRD-PARTY-NOTICES.txt"])
        stamp = time.gmtime(EPOCH)[:6]
        for entry in entries:
            with self.subTest(entry=entry.filename):
                # A zip stores even seconds only.
                self.assertEqual(entry.date_time, stamp[:5] + (stamp[5] - stamp[5] % 2,))

    def test_texts_are_for_windows_users(self):
        with zipfile.ZipFile(ZIP) as archive:
            readme = archive.read("README.txt").decode()
            notices = archive.read("THIRD-PARTY-NOTICES.txt").decode()
            contract = archive.read("server-contract.md").decode()
            examples = {name: archive.read(name) for name in EXAMPLES}
        for name, text in (("README.txt", readme), ("THIRD-PARTY-NOTICES.txt", notices),
                           ("server-contract.md", contract)):
            with self.subTest(file=name):
                self.assertNotIn("@VERSION@", text)
                self.assertEqual(text.count("\n"), text.count("\r\n"))
        # The tree's sources, which the tests build and run, with Windows line ends.
        for name, data in examples.items():
            with self.subTest(example=name):
                self.assertEqual(data, (ROOT / "examples" / name).read_bytes().replace(b"\n", b"\r\n"))
        for name in EXAMPLES:
            self.assertIn(name, readme)
        self.assertIn(f"KZR-2 Client {VERSION}", readme)
        self.assertIn("http://localhost:49374", readme)
        self.assertIn("When a submission fails", readme)
        self.assertIn("kzr2-check-server.exe", readme)
        for part in ("CivetWeb", "mingw-w64", "winpthreads", "Lucent", "GCC Runtime Library Exception"):
            self.assertIn(part, notices)


class ExeTest(unittest.TestCase):
    def test_imports_only_windows_own_dlls(self):
        for exe in (EXE, CHECKER_EXE):
            with self.subTest(exe=exe.name):
                dump = run("x86_64-w64-mingw32-objdump", "-p", str(exe)).decode()
                imports = {name.lower() for name in re.findall(r"DLL Name: (\S+)", dump)}
                self.assertIn("kernel32.dll", imports)
                self.assertLessEqual(imports, ALLOWED_IMPORTS[exe.name])

    def test_version_resource_and_manifest(self):
        resources = run("x86_64-w64-mingw32-windres", "-i", str(EXE), "-O", "rc").decode()
        values = dict(re.findall(r'VALUE "(\w+)", "([^"]*)"', resources))
        numbers = ", ".join(VERSION.split(".") + ["0"])
        self.assertIn(f"FILEVERSION {numbers}\n", resources)
        self.assertIn(f"PRODUCTVERSION {numbers}\n", resources)
        self.assertEqual(values["FileVersion"], VERSION)
        self.assertEqual(values["ProductVersion"], VERSION)
        # Windows Installer compares versions by the product version.
        product_version = [row["Value"] for row in msi_table("Property") if row["Property"] == "ProductVersion"]
        self.assertEqual(product_version, [values["ProductVersion"]])
        self.assertEqual(values["FileDescription"], "KZR-2 Client")
        self.assertEqual(values["ProductName"], "Kazarine 2")
        self.assertEqual(values["OriginalFilename"], "kzr2-client.exe")
        self.assertNotIn("CompanyName", values)
        self.assertIn('requestedExecutionLevel level=""asInvoker""', resources)
        self.assertEqual(set(re.findall(r'supportedOS Id=""\{([0-9a-f-]+)\}""', resources)), SUPPORTED_OS)


def instructions(objdump, program):
    """The program's code as (address, mnemonic, operands, comment) tuples,
    in order, from objdump's disassembly."""
    dump = run(objdump, "-d", "--no-show-raw-insn", "-w", str(program)).decode()
    found = []
    for address, text in re.findall(r"^ *([0-9a-f]+):\t(.+)$", dump, re.M):
        code, _, comment = text.partition("#")
        mnemonic, _, operands = code.strip().partition(" ")
        found.append((int(address, 16), mnemonic, operands.strip(), comment.strip()))
    return found


def pe_function_starts(exe):
    """The start of each function that has unwind data (the exception
    table, .pdata, which a stripped exe keeps), sorted."""
    headers = run("x86_64-w64-mingw32-objdump", "-h", "-p", str(exe)).decode()
    base = int(re.search(r"^ImageBase\s+([0-9a-f]+)", headers, re.M).group(1), 16)
    size, vma, offset = re.search(r"^ *\d+ \.pdata +([0-9a-f]+) +([0-9a-f]+) +[0-9a-f]+ +([0-9a-f]+)", headers,
                                  re.M).groups()
    table = exe.read_bytes()[int(offset, 16):int(offset, 16) + int(size, 16)]
    return sorted(base + begin for begin, _, _ in struct.iter_unpack("<III", table))


def pe_address_of_text(exe, text):
    """The address where the exe's read-only data holds text, or None."""
    headers = run("x86_64-w64-mingw32-objdump", "-h", str(exe)).decode()
    size, vma, offset = re.search(r"^ *\d+ \.rdata +([0-9a-f]+) +([0-9a-f]+) +[0-9a-f]+ +([0-9a-f]+)", headers,
                                  re.M).groups()
    data = exe.read_bytes()[int(offset, 16):int(offset, 16) + int(size, 16)]
    at = data.find(text)
    return None if at < 0 else int(vma, 16) + at


def pe_callers(code, starts, targets):
    """The functions (by start) that call or jump to one of targets from
    outside the target itself, and the number of such call sites."""
    sites = [address for address, mnemonic, operands, _ in code
             if mnemonic in ("call", "jmp") and operands.startswith("0x") and int(operands, 16) in targets]
    callers = {starts[bisect.bisect_right(starts, address) - 1] for address in sites}
    return callers - set(targets), len(sites)


class HardeningTest(unittest.TestCase):
    """What the compilers were asked for shows in the stripped programs."""

    def test_windows_programs_have_the_stack_protector_and_fortified_calls(self):
        # GCC's libssp, linked in: __stack_chk_fail and __chk_fail each pass
        # their message to a common writer, so each is the function that
        # loads the address of its message.
        for exe in (EXE, CHECKER_EXE):
            with self.subTest(exe=exe.name):
                code = instructions("x86_64-w64-mingw32-objdump", exe)
                starts = pe_function_starts(exe)

                def loader_of(message):
                    address = pe_address_of_text(exe, message)
                    self.assertIsNotNone(address, f"no {message!r}: libssp is not linked in")
                    (loader,) = {starts[bisect.bisect_right(starts, at) - 1] for at, mnemonic, _, comment in code
                                 if mnemonic == "lea" and comment == hex(address)}
                    return loader

                stack_chk_fail = loader_of(b"*** stack smashing detected ***: ")
                # Each function with a local array checks its canary; the
                # one caller that libssp brings is __stack_chk_fail_local.
                protected, _ = pe_callers(code, starts, {stack_chk_fail})
                self.assertGreater(len(protected), 1, "no function of the program calls __stack_chk_fail")
                if exe != EXE:
                    # Built alike, but none of its copies has a size that
                    # only the run can tell and a bound that the compiler
                    # knows, so none is fortified.
                    continue
                chk_fail = loader_of(b"*** buffer overflow detected ***: ")
                # __memcpy_chk and its kind, linked in only when called.
                checked_copies, _ = pe_callers(code, starts, {chk_fail})
                self.assertTrue(checked_copies, "no fortified function calls __chk_fail")
                _, fortified = pe_callers(code, starts, checked_copies)
                self.assertGreater(fortified, 0, "nothing calls a fortified function")
                dll = run("x86_64-w64-mingw32-objdump", "-p", str(exe)).decode()
                for flag in ("HIGH_ENTROPY_VA", "DYNAMIC_BASE", "NX_COMPAT"):
                    self.assertRegex(dll, rf"\n\t+{flag}\n")

    def test_linux_programs_probe_every_page_of_a_large_frame(self):
        # -fstack-clash-protection grows a frame of a page or more one page
        # at a time, touching each (sub $0x1000,%rsp; orq $0x0,(%rsp)); the
        # flag leaves no other mark in the program.
        large_frames = 0
        for name in ("kzr2-client", "kzr2-check-server"):
            code = instructions("objdump", DEB_ROOT / "usr/bin" / name)
            for index, (address, mnemonic, operands, _) in enumerate(code):
                grown = re.fullmatch(r"\$0x([0-9a-f]+),%rsp", operands)
                if mnemonic == "sub" and grown and int(grown.group(1), 16) >= 0x1000:
                    large_frames += 1
                    with self.subTest(program=name, address=hex(address)):
                        self.assertEqual(int(grown.group(1), 16), 0x1000, "a page or more at once, unprobed")
                        self.assertIn(code[index + 1][1:3], [("orq", "$0x0,(%rsp)"), ("or", "$0x0,(%rsp)")])
        # Else this test would see nothing: the client has a frame larger
        # than a page.
        self.assertGreater(large_frames, 0, "no frame of a page or more in either program")


def msi_table(name):
    """A table of the MSI as msiinfo exports it: a list of rows, each a
    dict by column name."""
    lines = run("msiinfo", "export", str(MSI), name).decode().replace("\r", "").splitlines()
    columns = lines[0].split("\t")
    return [dict(zip(columns, line.split("\t"))) for line in lines[3:]]


class MsiTest(unittest.TestCase):
    """The installer holds what the zip ships, per machine under Program
    Files (64-bit), with the exe's version, and a fixed upgrade code."""

    def test_holds_the_zips_files_in_the_product_folder(self):
        tables = run("msiinfo", "tables", str(MSI)).decode().split()
        for table in ("File", "Component", "Directory", "Feature", "Shortcut", "Upgrade", "Property", "Media"):
            self.assertIn(table, tables)
        with zipfile.ZipFile(ZIP) as archive:
            shipped = {name: archive.read(name) for name in archive.namelist()}
        files = sorted(msi_table("File"), key=lambda row: int(row["Sequence"]))
        self.assertEqual([(row["FileName"], int(row["FileSize"])) for row in files],
                         [(name, len(data)) for name, data in shipped.items()])
        # The cabinet holds each file under its File key.
        with tempfile.TemporaryDirectory() as work:
            (Path(work) / "files.cab").write_bytes(run("msiinfo", "extract", str(MSI), "kzr2.cab"))
            run("gcab", "-x", "-C", work, str(Path(work) / "files.cab"))
            for row in files:
                with self.subTest(file=row["FileName"]):
                    self.assertEqual((Path(work) / row["File"]).read_bytes(), shipped[row["FileName"]])
        directories = {row["Directory"]: row for row in msi_table("Directory")}
        components = {row["Component"]: row for row in msi_table("Component")}
        for row in files:
            component = components[row["Component_"]]
            folder = directories[component["Directory_"]]
            self.assertEqual((folder["DefaultDir"], folder["Directory_Parent"]),
                             ("KZR-2 Client", "ProgramFiles64Folder"))
            # msidbComponentAttributes64bit
            self.assertTrue(int(component["Attributes"]) & 256, component)

    def test_start_menu_shortcut_starts_the_installed_exe(self):
        (shortcut,) = msi_table("Shortcut")
        exe = [row["File"] for row in msi_table("File") if row["FileName"] == "kzr2-client.exe"]
        self.assertEqual((shortcut["Name"], shortcut["Directory_"], shortcut["Target"], shortcut["Arguments"]),
                         ("KZR-2 Client", "ProgramMenuFolder", f"[#{exe[0]}]", ""))

    def test_product_version_publisher_and_upgrades(self):
        properties = {row["Property"]: row["Value"] for row in msi_table("Property")}
        self.assertEqual(properties["ProductVersion"], VERSION)
        self.assertEqual(properties["ProductName"], "KZR-2 Client")
        self.assertEqual(properties["Manufacturer"], "Kazarine 2 client authors")
        self.assertEqual(properties["ALLUSERS"], "1")
        # Never changes: it is how a later version finds this one.
        self.assertEqual(properties["UpgradeCode"], "{CB754151-CB9D-41CB-915E-2F7C60551913}")
        upgrades = {row["ActionProperty"]: row for row in msi_table("Upgrade")}
        self.assertEqual(upgrades["WIX_UPGRADE_DETECTED"]["VersionMax"], VERSION)
        self.assertEqual(upgrades["WIX_DOWNGRADE_DETECTED"]["VersionMin"], VERSION)
        (condition,) = msi_table("LaunchCondition")
        self.assertEqual(condition["Condition"], "NOT WIX_DOWNGRADE_DETECTED")
        self.assertIn("A newer version of KZR-2 Client is already installed.", condition["Description"])
        # The repair of a second install is set before costing, so it must
        # be immediate: type 51 (set a property) and nothing else.
        repair = {(row["Type"], row["Source"], row["Target"]) for row in msi_table("CustomAction")}
        self.assertEqual(repair, {("51", "REINSTALL", "ALL"), ("51", "REINSTALLMODE", "amus")})

    def test_summary_is_the_last_commits_and_64_bit(self):
        summary = subprocess.run(["msiinfo", "suminfo", str(MSI)], capture_output=True, text=True, check=True,
                                 env=dict(os.environ, TZ="UTC")).stdout
        info = dict(line.split(": ", 1) for line in summary.splitlines() if ": " in line)
        self.assertEqual(info["Template"], "x64;1033")
        self.assertEqual(info["Created"], time.asctime(time.gmtime(EPOCH)))
        self.assertEqual(info["Last saved"], time.asctime(time.gmtime(EPOCH)))
        self.assertRegex(info["Revision number (UUID)"], r"^\{[0-9A-F]{8}-[0-9A-F]{4}-5[0-9A-F]{3}-")


if __name__ == "__main__":
    unittest.main()
