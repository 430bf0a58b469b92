#!/usr/bin/env bash
# Makes the disk of the emulated Windows machine in OUT: Debian 12's amd64
# kernel (which keeps 32-bit support) and its initrd, and root.img, a sparse
# ext4 image of a minimal Debian 12 with Wine's 32-bit and 64-bit halves (its
# 64-bit prefix runs the 32-bit programs under WOW64, as 64-bit Windows
# does), python3 and
# python3-pefile (the test drivers run inside) and msitools (they read the
# installer packages). Run as root by win32_machine.py, which keeps
# the result in its cache; a change to this file makes a new image.
#   make_image.sh OUT MIRROR
set -euo pipefail
out=$1 mirror=$2
root=$out/rootfs
here=$(cd "$(dirname "$0")" && pwd)
export DEBIAN_FRONTEND=noninteractive LC_ALL=C

unmount_chroot() { for m in dev sys proc; do umount "$root/$m" 2>/dev/null || true; done; }
trap unmount_chroot EXIT

echo "debootstrap (minbase) of Debian 12 from $mirror"
debootstrap --variant=minbase bookworm "$root" "$mirror" >"$out/debootstrap.log" 2>&1 ||
    { tail -20 "$out/debootstrap.log"; exit 1; }

echo "kernel, initrd and Wine inside (debootstrap took $SECONDS s)"
# No services may start inside the chroot.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod +x "$root/usr/sbin/policy-rc.d"
mount -t proc proc "$root/proc"
mount --bind /sys "$root/sys"
mount --bind /dev "$root/dev"
chroot "$root" /bin/sh -ec '
    # A throw-away image: dpkg need not wait for each file to reach the disk.
    echo force-unsafe-io >/etc/dpkg/dpkg.cfg.d/win32-machine
    # A small initrd that mounts an ext4 root on virtio-blk, with 9p for the
    # shared folders: set up before initramfs-tools comes, and kept then.
    mkdir -p /etc/initramfs-tools/conf.d
    printf "MODULES=list\nCOMPRESS=gzip\n" >/etc/initramfs-tools/conf.d/win32-machine.conf
    printf "virtio_pci\nvirtio_blk\next4\n9p\n9pnet_virtio\n" >/etc/initramfs-tools/modules
    dpkg --add-architecture i386
    apt-get update -q
    # Everything in one download and one install.
    apt-get install -y -q --no-install-recommends -o Dpkg::Options::=--force-confold \
        initramfs-tools linux-image-amd64 wine wine32:i386 wine64 python3 python3-pefile msitools
    rm /etc/dpkg/dpkg.cfg.d/win32-machine
    apt-get clean' >"$out/chroot.log" 2>&1 || { tail -20 "$out/chroot.log"; exit 1; }
unmount_chroot

cp "$root"/boot/vmlinuz-* "$out/vmlinuz"
cp "$root"/boot/initrd.img-* "$out/initrd.img"
# The modules the guest needs are in the initrd; the rest is not needed inside.
rm -rf "$root"/usr/lib/modules/* "$root"/boot/* "$root"/var/lib/apt/lists/* \
       "$root"/usr/share/doc/* "$root"/usr/share/man/* "$root"/usr/share/locale/*
install -m 755 "$here/guest_init.sh" "$root/sbin/corvantis-guest-init"
mkdir -p "$root/job"

echo "root.img (after $SECONDS s)"
mke2fs -q -t ext4 -L win32-machine -d "$root" "$out/root.img" 6G >"$out/mke2fs.log" 2>&1 ||
    { cat "$out/mke2fs.log"; exit 1; }
rm -rf "$root"
