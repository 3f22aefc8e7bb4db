# Sourced by init.sh: the browser machine's addition, in which headless
# Chromium updates the device over Web Serial. The host's own file system
# shared read-only (tag "host": its Debian Chromium, udev, Node and Python)
# gives the root the browser runs in its /usr and /etc, with the machine's
# own /dev, /proc, /sys and memory-backed /run, /tmp; a writable folder of
# the host's (tag "pagework") holds the page and the results. The cases load
# the FTDI driver and start udev (Chromium lists only the serial ports udev
# has seen); the enterprise policy grants the adapter to the page.
# The root the browser runs in: the host's /usr, /etc, /var and /root (the
# cached playwright-core), the rest the machine's own.
H=/hostfs
R=/host
mkdir -p $H $R
mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=262144 host $H
mount -t tmpfs root $R
for d in usr etc var root; do mkdir -p $R/$d && mount --bind $H/$d $R/$d; done
for d in bin lib lib64 sbin; do ln -s usr/$d $R/$d; done
mkdir -p $R/dev $R/proc $R/sys $R/run $R/tmp $R/work
mount -t devtmpfs dev $R/dev
mkdir -p $R/dev/shm $R/dev/pts
mount -t tmpfs shm $R/dev/shm
mount -t devpts devpts $R/dev/pts
mount -t proc proc $R/proc
mount -t sysfs sys $R/sys
mount -t tmpfs run $R/run
mount -t tmpfs tmp $R/tmp
mount -t tmpfs etc-chromium $R/etc/chromium
mount -t 9p -o trans=virtio,version=9p2000.L,cache=mmap,msize=262144 pagework $R/work
mkdir -p $R/etc/chromium/policies/managed
cp /etc/serial-policy.json $R/etc/chromium/policies/managed/serial.json
# The page is served on this machine's loopback.
ip link set lo up
# A command in the host's file system.
# systemd refuses some requests in a chroot unless told the chroot is meant.
inroot() {
  chroot $R /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp/home SYSTEMD_IGNORE_CHROOT=1 "$@"
}

# udev, before any browser: it names the adapter's port for Chromium.
udev() {
  mkdir -p $R/run/udev
  inroot /lib/systemd/systemd-udevd --daemon && inroot udevadm trigger --action=add &&
    inroot udevadm settle --timeout=60
}

# Waits until udev has seen the adapter's port (or has let it go).
port() {
  i=0
  while [ $i -lt 600 ]; do
    if [ "$1" = gone ]; then [ -e /dev/ttyUSB0 ] || return 0
    else [ -e /dev/ttyUSB0 ] && inroot udevadm info /dev/ttyUSB0 | grep -q ID_VENDOR_ID=0403 && return 0
    fi
    sleep 0.1
    i=$((i + 1))
  done
  return 1
}
