"""The machine's initramfs: busybox, the one init (init.sh) and what each
description adds to it (its init/ fragment, programs with their shared
libraries, files), packed as a newc cpio archive."""
import os
import re
import shutil
import subprocess

from cache import MODULES, kernel_modules

HERE = os.path.dirname(os.path.abspath(__file__))


def shared_libraries(exe):
    """The files the dynamic loader maps for `exe`, by the paths it uses."""
    out = subprocess.run(["ldd", exe], capture_output=True, text=True, check=True).stdout
    paths = re.findall(r"=> (/\S+)", out) + re.findall(r"^\s*(/\S+) \(", out, re.M)
    return sorted(set(paths))


def in_sysroot(sysroot, path):
    """`path` of the machine's file system, found in the unpacked `sysroot`
    (symbolic links followed inside it): the host's path of the file."""
    for _ in range(20):
        host = os.path.join(sysroot, path.lstrip("/"))
        if not os.path.islink(host):
            return host
        link = os.readlink(host)
        path = link if link.startswith("/") else os.path.join(os.path.dirname(path), link)
    raise AssertionError(f"links loop at {path}")


def foreign_libraries(exe, sysroot, triplet):
    """(machine path, host file) of the dynamic loader and every library
    `exe` needs, searched for in `sysroot` as the loader would."""
    found = {}
    todo = [exe]
    while todo:
        elf = todo.pop()
        headers = subprocess.run(["readelf", "-dl", elf], capture_output=True, text=True,
                                 check=True).stdout
        for interp in re.findall(r"Requesting program interpreter: (\S+)\]", headers):
            found[interp] = in_sysroot(sysroot, interp)
        for name in re.findall(r"\(NEEDED\)\s+Shared library: \[(\S+)\]", headers):
            paths = [os.path.join(d, name) for d in (f"/lib/{triplet}", f"/usr/lib/{triplet}", "/lib", "/usr/lib")]
            path = next((p for p in paths if os.path.exists(os.path.join(sysroot, p.lstrip("/")))), None)
            if path is None:
                raise AssertionError(f"{elf} needs {name}, which is not in {sysroot}")
            if path not in found:
                found[path] = in_sysroot(sysroot, path)
                todo.append(found[path])
    return sorted(found.items())


def busybox_root(root, folders, init_script, sysroot=None):
    """An initramfs tree: the folders, busybox (the host's, or the one in a
    foreign architecture's `sysroot`) and `init_script` as /init."""
    for d in ("bin",) + tuple(folders):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    shutil.copy(os.path.join(sysroot or "/", "bin/busybox"), os.path.join(root, "bin/busybox"))
    shutil.copy(init_script, os.path.join(root, "init"))
    os.chmod(os.path.join(root, "init"), 0o755)


def pack_initramfs(root, image):
    """The tree at `root` as a newc cpio archive (busybox's cpio: the host
    has no other)."""
    names = subprocess.run(["find", "."], cwd=root, capture_output=True, check=True).stdout
    with open(image, "wb") as out:
        subprocess.run(["busybox", "cpio", "-o", "-H", "newc"], cwd=root, input=names, stdout=out,
                       stderr=subprocess.DEVNULL, check=True)
    return image


def add_program(root, exe, target, arch=None, sysroot=None):
    """`exe` at `target` in the tree, with the shared libraries it needs:
    the host's, or those of a foreign architecture's `sysroot`."""
    dest = os.path.join(root, target.lstrip("/"))
    os.makedirs(os.path.dirname(dest), exist_ok=True)
    shutil.copy(exe, dest)
    if sysroot:
        libraries = foreign_libraries(exe, sysroot, arch.triplet)
    else:
        libraries = [(lib, os.path.realpath(lib)) for lib in shared_libraries(exe)]
    for lib, host in libraries:
        dest = os.path.join(root, lib.lstrip("/"))
        if not os.path.exists(dest):
            os.makedirs(os.path.dirname(dest), exist_ok=True)
            shutil.copy(host, dest)


def sysroot_of(arch, kernel_dir):
    return os.path.join(kernel_dir, "root") if arch.foreign else None


def initramfs(folder, kernel_dir, arch, boot_modules, programs=(), files=(), fragments=()):
    """The machine's initramfs: init.sh, the USB modules (loaded by the
    cases) and `boot_modules` (loaded by init, in order), the user "pel" in
    dialout; `programs` and `files` are (host path, machine path) pairs,
    programs with their libraries; `fragments`, the descriptions' additions
    to init, are sourced by it in order. Gives (its tree, its image)."""
    sysroot = sysroot_of(arch, kernel_dir)
    root = os.path.join(folder, "root")
    busybox_root(root, ("usr/bin", "lib/modules", "etc/init.d", "fw", "home", "dev", "proc", "sys",
                        "tmp"), os.path.join(HERE, "init.sh"), sysroot)
    for path in kernel_modules(kernel_dir, list(MODULES)):
        shutil.copy(path, os.path.join(root, "lib/modules"))
    boot = kernel_modules(kernel_dir, list(dict.fromkeys(boot_modules)))
    for path in boot:
        shutil.copy(path, os.path.join(root, "lib/modules"))
    with open(os.path.join(root, "etc/boot-modules"), "w") as f:
        f.write("".join(os.path.basename(p)[:-3] + "\n" for p in boot))
    for exe, target in programs:
        add_program(root, exe, target, arch, sysroot)
    for path, target in files:
        dest = os.path.join(root, target.lstrip("/"))
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        shutil.copy(path, dest)
    for n, path in enumerate(fragments):
        shutil.copy(path, os.path.join(root, "etc/init.d", f"{n:02d}-{os.path.basename(path)}"))
    with open(os.path.join(root, "etc/passwd"), "w") as f:
        f.write("root:x:0:0:root:/root:/bin/sh\npel:x:1000:1000:pel:/home/pel:/bin/sh\n")
    with open(os.path.join(root, "etc/group"), "w") as f:
        f.write("root:x:0:\ndialout:x:20:pel\npel:x:1000:\n")
    return root, pack_initramfs(root, os.path.join(folder, "initramfs.cpio"))
