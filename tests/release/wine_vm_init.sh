#!/bin/busybox sh
# The init of the machine that runs a Windows pelupdate.exe under Wine: Wine
# and its C library shared read-only from the host (tag "wine") and a
# writable folder of the host's (tag "work") holding the runs; /etc/wine
# names Wine's loader and its architecture. It runs the commands the host
# sends over the first serial port (pelcon on the kernel's command line),
# each answered by its output and a line "@@ <status>". The user's terminal
# is the first of pelterms. The modules listed in /etc/boot-modules (the 9p
# file system, and the virtio consoles where the terminal is one) are loaded
# first.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t devtmpfs dev /dev
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t tmpfs tmp /tmp
dmesg -n 1
for m in $(cat /etc/boot-modules); do
  insmod /modules/$m.ko || echo "insmod $m failed"
done
mkdir -p /w /work /usr /lib
mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=262144 wine /w
mount -t 9p -o trans=virtio,version=9p2000.L,cache=mmap,msize=262144 work /work
mount --bind /w/usr /usr
mount --bind /w/lib /lib
CONSOLE=${pelcon:-ttyS0}
TERMINAL=$(echo "${pelterms:-ttyS1}" | cut -d, -f1)
i=0
while [ ! -c "/dev/$TERMINAL" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
exec </dev/$CONSOLE >/dev/$CONSOLE 2>&1
stty -echo

. /etc/wine
export HOME=/tmp/home WINEPREFIX=/tmp/home/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$HOME"

# The Wine prefix: unpacked from /work/prefix.tar where the host gave one,
# else made, and packed there once the server has written it out and ended.
# Then a server that stays, so that the runs do not each start one.
prefix() {
  if [ -f /work/prefix.tar ]; then
    tar -xf /work/prefix.tar -C "$HOME"
  else
    $LOADER wineboot --init 2>/work/wineboot.err && $SERVER -w &&
      tar -cf /work/prefix.tar -C "$HOME" wine
  fi && $SERVER -p
}

# pelupdate.exe and what is beside it, copied from /work/$1/app to the
# machine's own memory (Wine loaded the simulated DLL, whose sections are not
# page-aligned, with pages of zeros from a 9p folder), run in the folder
# /work/$1 with the update file, with the user's terminal as its
# controlling terminal (keyboard) and standard output to a file there.
run() {
  rm -rf "/tmp/$1" && cp -r "/work/$1/app" "/tmp/$1" || return 1
  setsid -c sh -c "cd /work/$1 && PELSIM_SCENARIO=scenario.txt \
    exec $LOADER /tmp/$1/pelupdate.exe >stdout.txt 2>/dev/$TERMINAL" </dev/$TERMINAL
  echo "status $?"
}

echo "@@ready"
while read -r line; do
  eval "$line"
  echo "@@ $?"
done
