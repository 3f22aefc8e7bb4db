# Sourced by init.sh: the Wine machine's addition. Wine and its C library,
# shared read-only from the host (tag "wine"), make the root Wine runs in,
# /wine, beside the machine's own (whose /usr and /lib other descriptions
# use); a writable folder of the host's (tag "winework") holds the runs, at
# /wine/work. /etc/wine names Wine's loader, server and environment. The
# user's terminal is the first of pelterms.
mkdir -p /wine-tree /wine
mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=262144 wine /wine-tree
mount -t tmpfs wine /wine
for d in usr lib; do mkdir -p /wine/$d && mount --bind /wine-tree/$d /wine/$d; done
mkdir -p /wine/bin /wine/dev /wine/proc /wine/tmp /wine/work
cp /bin/busybox /wine/bin/busybox
for c in sh cp rm mkdir tar env; do ln -s busybox /wine/bin/$c; done
mount -t devtmpfs dev /wine/dev
mount -t proc proc /wine/proc
mount -t 9p -o trans=virtio,version=9p2000.L,cache=mmap,msize=262144 winework /wine/work
WINE_TERMINAL=$(echo "${pelterms:-ttyS1}" | cut -d, -f1)

. /etc/wine

# A command in Wine's root, with Wine's environment.
inwine() {
  chroot /wine /bin/env -i $WINEENV /bin/sh -c "$1"
}

# The Wine prefix: unpacked from /work/prefix.tar where the host gave one,
# else made, and packed there once the server has written it out and ended.
# Then a server that stays, so that the runs do not each start one.
prefix() {
  mkdir -p /wine/tmp/home
  if [ -f /wine/work/prefix.tar ]; then
    tar -xf /wine/work/prefix.tar -C /wine/tmp/home
  else
    inwine "$LOADER wineboot --init 2>/work/wineboot.err && $SERVER -w" &&
      tar -cf /wine/work/prefix.tar -C /wine/tmp/home wine
  fi && inwine "$SERVER -p"
}

# pelupdate.exe and what is beside it, copied from /work/$1/app to the
# machine's own memory (Wine loaded the simulated DLL, whose sections are not
# page-aligned, with pages of zeros from a 9p folder), run in the folder
# /work/$1 with the update file, with the user's terminal as its
# controlling terminal (keyboard) and standard output to a file there.
wine_run() {
  rm -rf "/wine/tmp/$1" && cp -r "/wine/work/$1/app" "/wine/tmp/$1" || return 1
  setsid -c sh -c "chroot /wine /bin/env -i $WINEENV PELSIM_SCENARIO=scenario.txt \
    /bin/sh -c 'cd /work/$1 && exec $LOADER /tmp/$1/pelupdate.exe >stdout.txt 2>/dev/$WINE_TERMINAL'" \
    </dev/$WINE_TERMINAL
  echo "status $?"
}
