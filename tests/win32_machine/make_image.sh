#!/usr/bin/env bash
# Makes the disk of the emulated Windows machine in OUT: Debian 12's amd64
# kernel (which keeps 32-bit support) and its initrd, and root.img, a sparse
# ext4 image of a minimal Debian 12 with Wine's 32-bit and 64-bit halves (its
# 64-bit prefix runs the 32-bit programs under WOW64, as 64-bit Windows
# does), python3 and python3-pefile (the test drivers run inside) and
# msitools (they read the installer packages). Run as root by
# win32_machine.py, which keeps the result in its cache; a change to this
# file makes a new image.
#   make_image.sh OUT MIRROR
set -euo pipefail
out=$1 mirror=$2
root=$out/rootfs
here=$(cd "$(dirname "$0")" && pwd)
export LC_ALL=C

# mmdebstrap fetches every package in one download and installs them with
# apt (debootstrap, then apt-get install, took twice as long). It mounts
# what the chroot needs, and starts no services there, by itself.
#  - A throw-away image: dpkg need not wait for each file to reach the disk.
#  - A small initrd that mounts an ext4 root on virtio-blk, with 9p for the
#    shared folders: set up before initramfs-tools comes, and kept then.
echo "mmdebstrap (minbase) of Debian 12 from $mirror, with the kernel, its initrd and Wine"
mmdebstrap --mode=root --variant=minbase --architectures=amd64,i386 \
    --dpkgopt=force-unsafe-io --dpkgopt=force-confold \
    --essential-hook='mkdir -p "$1/etc/initramfs-tools/conf.d"
        printf "MODULES=list\nCOMPRESS=gzip\n" >"$1/etc/initramfs-tools/conf.d/win32-machine.conf"
        printf "virtio_pci\nvirtio_blk\next4\n9p\n9pnet_virtio\n" >"$1/etc/initramfs-tools/modules"' \
    --include=initramfs-tools,linux-image-amd64,wine,wine32:i386,wine64,python3,python3-pefile,msitools \
    bookworm "$root" "$mirror" >"$out/mmdebstrap.log" 2>&1 ||
    { tail -20 "$out/mmdebstrap.log"; exit 1; }

cp "$root"/boot/vmlinuz-* "$out/vmlinuz"
cp "$root"/boot/initrd.img-* "$out/initrd.img"
# The modules the guest needs are in the initrd; the rest is not needed inside.
rm -rf "$root"/usr/lib/modules/* "$root"/boot/* "$root"/etc/dpkg/dpkg.cfg.d/99mmdebstrap \
       "$root"/usr/share/doc/* "$root"/usr/share/man/* "$root"/usr/share/locale/*
install -m 755 "$here/guest_init.sh" "$root/sbin/corvantis-guest-init"
mkdir -p "$root/job"

echo "root.img (after $SECONDS s)"
mke2fs -q -t ext4 -L win32-machine -d "$root" "$out/root.img" 6G >"$out/mke2fs.log" 2>&1 ||
    { cat "$out/mke2fs.log"; exit 1; }
rm -rf "$root"
