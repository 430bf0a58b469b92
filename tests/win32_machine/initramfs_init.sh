#!/bin/busybox sh
# The first process of the emulated machine's initrd (make_image.sh): loads
# the modules that reach its disk and shared folders, in the order listed in
# /modules, mounts the disk as the kernel's command line says (root=, init=)
# and hands over to the guest's init. Should any step fail, it says which and
# ends: the kernel then panics, and the machine stops (panic=-1, QEMU's
# -no-reboot), where a shell would wait for ever.
/bin/busybox mkdir -p /proc /dev /root
/bin/busybox mount -t proc proc /proc
/bin/busybox mount -t devtmpfs dev /dev
fail() { echo "initrd: $*" >/dev/console; exit 1; }

root=/dev/vda init=/sbin/init
for argument in $(/bin/busybox cat /proc/cmdline); do
    case $argument in
        root=*) root=${argument#root=} ;;
        init=*) init=${argument#init=} ;;
    esac
done

while read -r module; do
    /bin/busybox insmod "$module" || fail "cannot load $module"
done </modules

# The disk's device appears once its driver has probed it.
tries=0
until [ -b "$root" ]; do
    tries=$((tries + 1))
    [ $tries -le 100 ] || fail "no disk $root"
    /bin/busybox sleep 0.1
done
/bin/busybox mount -t ext4 -o rw "$root" /root || fail "cannot mount $root"
/bin/busybox umount /dev /proc
exec /bin/busybox switch_root /root "$init"
