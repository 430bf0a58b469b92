#!/bin/sh
# The first and only process of the emulated Windows machine: mounts
# what Wine needs and the run's shared folders, runs the run's script once,
# and powers the machine off.
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
# The kernel may have mounted some of these already.
mount -t proc proc /proc 2>/dev/null
mount -t sysfs sys /sys 2>/dev/null
mount -t devtmpfs dev /dev 2>/dev/null
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run

share() { mount -t 9p -o trans=virtio,version=9p2000.L,msize=524288,cache=none "$1" "$2"; }

if share job /job; then
    # Further shared folders, one "tag folder" a line.
    while read -r tag folder; do
        mkdir -p "$folder" && share "$tag" "$folder" || echo "guest: cannot mount $tag at $folder" >/dev/console
    done </job/mounts
    # Wine's DLL overrides come from the tests' own Wine settings
    # (tests/support/wine_prefix.py), as they run each program.
    export HOME=/root WINEPREFIX=/root/.wine WINEDEBUG=-all LANG=C.UTF-8
    # One Wine server for the whole run, once the prefix exists.
    [ -d "$WINEPREFIX" ] && wineserver -p
    cd /job
    sh /job/script >/job/output 2>&1 </dev/null
    echo $? >/job/status.new
    timeout 20 wineserver -k 2>/dev/null
    timeout 20 wineserver -w 2>/dev/null
    mv /job/status.new /job/status
    sync
else
    echo "guest: cannot mount the job folder" >/dev/console
fi
echo "guest: done after $(cut -d' ' -f1 /proc/uptime) s" >/dev/console
sync
mount -o remount,ro / 2>/dev/null
sync
echo o >/proc/sysrq-trigger
sleep 30
