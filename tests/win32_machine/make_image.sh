#!/usr/bin/env bash
# Makes the disk of the emulated Windows machine in OUT: Debian 12's amd64
# kernel (which keeps 32-bit support), a small initrd of its own
# (initramfs_init.sh, with busybox and the modules that reach the disk and
# the shared folders), and root.img, a sparse ext4 image of a minimal Debian
# 12 with Wine's 32-bit and 64-bit halves (its 64-bit prefix runs the 32-bit
# programs under WOW64, as 64-bit Windows does), python3 and python3-pefile
# (the test drivers run inside) and msitools (they read the installer
# packages). Run as root by win32_machine.py, which keeps the result in its
# cache; a change to this file or to initramfs_init.sh makes a new image.
#   make_image.sh OUT MIRROR
set -euo pipefail
out=$1 mirror=$2
root=$out/rootfs
here=$(cd "$(dirname "$0")" && pwd)
export LC_ALL=C

# The modules the initrd loads, with what they need: the disk (virtio-blk on
# virtio-pci, ext4) and the shared folders (9p over virtio).
modules=(virtio_pci virtio_blk ext4 crc32c 9p 9pnet_virtio)

# mmdebstrap fetches every package in one download and installs them with
# apt (debootstrap, then apt-get install, took twice as long). It mounts
# what the chroot needs, and starts no services there, by itself.
#  - A throw-away image: dpkg need not wait for each file to reach the disk.
#  - /usr merged by mmdebstrap's own hook, as debootstrap does it: the
#    usrmerge package would bring perl.
#  - The initrd is made below, from busybox and a few modules; a stand-in
#    package provides the initrd maker that the kernel's package asks for.
#    initramfs-tools, udev and their hooks took a sixth of the image's
#    making. (Leaving the other modules out too, with dpkg's path filters,
#    made it slower: 119 s against 89 s.)
stand_in=$out/initrd-maker
mkdir -p "$stand_in/DEBIAN"
cat >"$stand_in/DEBIAN/control" <<'END'
Package: win32-machine-initrd
Version: 1
Architecture: all
Maintainer: Corvantis tests <tests@corvantis.invalid>
Provides: linux-initramfs-tool
Description: stand-in for an initrd maker
 The emulated machine's initrd is made by make_image.sh.
END
dpkg-deb --build "$stand_in" "$out/initrd-maker.deb" >/dev/null
rm -rf "$stand_in"

echo "mmdebstrap (minbase) of Debian 12 from $mirror, with the kernel and Wine"
mmdebstrap --mode=root --variant=minbase --architectures=amd64,i386 \
    --dpkgopt=force-unsafe-io --dpkgopt=force-confold \
    --hook-dir=/usr/share/mmdebstrap/hooks/merged-usr \
    --setup-hook="dpkg --root=\"\$1\" --install $(printf %q "$out/initrd-maker.deb")" \
    --include=linux-image-amd64,busybox-static,wine,wine32:i386,wine64,python3,python3-pefile,msitools \
    bookworm "$root" "$mirror" >"$out/mmdebstrap.log" 2>&1 ||
    { tail -20 "$out/mmdebstrap.log"; exit 1; }
rm "$out/initrd-maker.deb"

# The initrd: busybox, the modules in the order they load (modprobe lists
# each one's dependencies first), and its init.
version=$(ls "$root/usr/lib/modules")
initrd=$out/initrd
mkdir -p "$initrd/bin"
cp "$root/usr/bin/busybox" "$initrd/bin/"
install -m 755 "$here/initramfs_init.sh" "$initrd/init"
for module in "${modules[@]}"; do
    chroot "$root" modprobe --set-version "$version" --show-depends "$module" ||
        { echo "no module $module in the kernel's package" >&2; exit 1; }
done >"$out/modules.log"
awk '$1 == "insmod" && !seen[$2]++ { print $2 }' "$out/modules.log" >"$initrd/modules"
while read -r module; do
    mkdir -p "$initrd$(dirname "$module")"
    cp "$root$module" "$initrd$module"
done <"$initrd/modules"
(cd "$initrd" && find . | "$root/usr/bin/busybox" cpio -o -H newc 2>"$out/cpio.log") | gzip -1 >"$out/initrd.img"
rm -rf "$initrd"
cp "$root/boot/vmlinuz-$version" "$out/vmlinuz"
# The modules the guest needs are in the initrd; the rest is not needed inside.
rm -rf "$root"/usr/lib/modules/* "$root"/boot/* "$root"/etc/dpkg/dpkg.cfg.d/99mmdebstrap \
       "$root"/usr/share/doc/* "$root"/usr/share/man/* "$root"/usr/share/locale/*
install -m 755 "$here/guest_init.sh" "$root/sbin/corvantis-guest-init"
mkdir -p "$root/job"

echo "root.img (after $SECONDS s)"
mke2fs -q -t ext4 -L win32-machine -d "$root" "$out/root.img" 6G >"$out/mke2fs.log" 2>&1 ||
    { cat "$out/mke2fs.log"; exit 1; }
rm -rf "$root"
