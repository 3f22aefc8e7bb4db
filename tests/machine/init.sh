#!/bin/busybox sh
# The machine's init, for every description: mounts the kernel's file
# systems, then runs the commands the host sends over the first serial port,
# each answered by its output and a line "@@ <status>". The user's terminals
# are the second and third serial ports; pelupdate runs there as the user
# "pel", who is in the group dialout and nothing more. The kernel's command
# line names the ports (pelcon, and pelterms: the terminals,
# comma-separated); the modules listed in /etc/boot-modules (the virtio
# consoles where the terminals are those, 9p where a description shares
# folders) are loaded first. Then each description's addition
# (/etc/init.d/*.sh, from init/) is sourced: its mounts, and the commands
# its cases send.
/bin/busybox --install -s /bin
export PATH=/bin:/usr/bin
mount -t devtmpfs dev /dev
mount -t proc proc /proc
mount -t sysfs sys /sys
chown -R 0:0 /bin /usr /lib /lib64 /etc /fw
dmesg -n 1
for m in $(cat /etc/boot-modules); do insmod "/lib/modules/$m.ko" || echo "insmod $m failed"; done
CONSOLE=${pelcon:-ttyS0}
TERMINALS=$(echo "${pelterms:-ttyS1,ttyS2}" | tr , ' ')
for t in $TERMINALS; do
  i=0
  while [ ! -c "/dev/$t" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
done
for f in /etc/init.d/*.sh; do
  [ -f "$f" ] && . "$f"
done
exec </dev/$CONSOLE >/dev/$CONSOLE 2>&1
stty -echo

DRIVER=/sys/bus/usb-serial/drivers/ftdi_sio

# Loads the modules named, in the order given, leaving out those loaded
# already and those built into the kernel (no file of theirs here).
load() {
  for m in "$@"; do
    [ -f "/lib/modules/$m.ko" ] || continue
    [ -d "/sys/module/$(echo "$m" | tr - _)" ] || insmod "/lib/modules/$m.ko" || return 1
  done
}

# The USB stack alone: the vendor's library then reaches the adapter
# through the USB device filesystem, /dev/bus/usb.
load_usb() { load usb-common usbcore xhci-hcd xhci-pci; }

# The USB stack and the FTDI driver, in dependency order.
load_driver() { load_usb && load usbserial ftdi_sio; }

# The adapter's entry with the lowest number, as udev would leave its node:
# root:dialout 0660. Waits for the driver to bind it.
adapter() {
  i=0
  while [ $i -lt 200 ]; do
    name=$(ls "$DRIVER" 2>/dev/null | sed -n 's/^ttyUSB\([0-9][0-9]*\)$/\1/p' | sort -n | head -n 1)
    name=${name:+ttyUSB$name}
    if [ -n "$name" ] && [ -c "/dev/$name" ]; then
      chown root:dialout "/dev/$name" && chmod 0660 "/dev/$name"
      echo "adapter $name $(stat -c '%U:%G %a' /dev/$name)"
      return 0
    fi
    sleep 0.05
    i=$((i + 1))
  done
  return 1
}

# Waits until the driver holds no adapter.
gone() {
  i=0
  while ls "$DRIVER" 2>/dev/null | grep -q '^ttyUSB'; do
    [ $i -lt 200 ] || return 1
    sleep 0.05
    i=$((i + 1))
  done
}

latency() { cat /sys/bus/usb-serial/devices/$1/latency_timer; }

# The adapter's node in the USB device filesystem, as a udev rule for it
# would leave it: root:dialout 0660. Waits for the adapter to appear.
usbnode() {
  i=0
  while [ $i -lt 200 ]; do
    for d in /sys/bus/usb/devices/*; do
      [ "$(cat "$d/idVendor" 2>/dev/null)" = 0403 ] || continue
      node=$(printf '/dev/bus/usb/%03d/%03d' "$(cat "$d/busnum")" "$(cat "$d/devnum")")
      if [ -c "$node" ]; then
        chown root:dialout "$node" && chmod 0660 "$node"
        echo "usbnode $node $(stat -c '%U:%G %a' "$node")"
        return 0
      fi
    done
    sleep 0.05
    i=$((i + 1))
  done
  return 1
}

# Waits until the USB bus holds no FTDI adapter.
usbgone() {
  i=0
  while grep -qx 0403 /sys/bus/usb/devices/*/idVendor 2>/dev/null; do
    [ $i -lt 200 ] || return 1
    sleep 0.05
    i=$((i + 1))
  done
}

# The line settings of terminal /dev/$1, to see that a run gave them back.
ttymode() { stty -g <"/dev/$1"; }

# A program that keeps the adapter's node open (a terminal program, a modem
# prober), and its end.
hold() { sleep 3600 <"/dev/$1" & echo $! >/tmp/holder; }
release() { kill "$(cat /tmp/holder)"; }

# FTDI's library, where the machine's tests that use it put it (a test that
# must not find it removes it); nothing looks for it in its stash.
VENDOR_STASH=/opt/ftdi/libftd2xx.so
vendor_library() { mkdir -p /usr/lib && cp "$VENDOR_STASH" /usr/lib/libftd2xx.so; }
no_vendor_library() {
  rm -f /usr/lib/libftd2xx.so
  ! ls /lib/libftd2xx* /usr/lib/libftd2xx* /lib/*-linux-gnu/libftd2xx* \
    /usr/lib/*-linux-gnu/libftd2xx* 2>/dev/null
}

# The machine as it booted, for the next test that shares the boot: no USB
# stack (its modules unloaded, those built into the kernel aside; the
# adapter pulled before), no USB device filesystem, no vendor library.
bare() {
  for f in ftdi_sio usbserial xhci-pci xhci-hcd usbcore usb-common; do
    [ -f "/lib/modules/$f.ko" ] || continue
    m=$(echo "$f" | tr - _)
    if [ -d "/sys/module/$m" ]; then rmmod "$m" || return 1; fi
  done
  rm -rf /dev/bus
  rm -f /usr/lib/libftd2xx.so
}

# A folder of the user's with the update file in it.
prepare() {
  rm -rf "$1" && mkdir -p "$1" && cp /fw/PelBoot_VQ.fwu "$1/" && chown -R pel:pel "$1"
}

# pelupdate in folder $2, as the user, with /dev/$1 as its controlling
# terminal (its keyboard and screen); standard input is empty.
run() {
  setsid -c sh -c "exec su -s /bin/sh pel -c 'cd $2 && exec /usr/bin/pelupdate' \
    </dev/null >/dev/$1 2>&1" </dev/$1
  echo "status $1 $?"
}

# Two instances started together, on two terminals.
two() {
  set -- $TERMINALS "$1" "$2"
  run "$1" "$3" &
  run "$2" "$4" &
  wait
}

echo "@@ready"
while read -r line; do
  eval "$line"
  echo "@@ $?"
done
