# Sourced by the guest-* scripts: what differs between the access points'
# processors booted under qemu-system (software emulation).
# Sets deb_arch, triple, flavour (Debian's kernel), qemu (and its package
# qemu_pkg), machine, console, transport (the virtio transport's module)
# and the virtio devices on it (blk, ninep).
case ${arch:-} in
  armhf)
    # qemu's generic ARM board; its device tree comes from qemu, so the
    # zImage boots as it is.
    deb_arch=armhf triple=arm-linux-gnueabihf flavour=armmp
    qemu=qemu-system-arm qemu_pkg=qemu-system-arm machine="-M virt,highmem=off -cpu cortex-a15"
    console=ttyAMA0 memory=1024 transport=virtio_mmio blk=virtio-blk-device ninep=virtio-9p-device
    ;;
  mipsel)
    # The MIPS reference board; its 32-bit kernel has no highmem: 256 MiB
    # is all it can use.
    deb_arch=mipsel triple=mipsel-linux-gnu flavour=4kc-malta
    qemu=qemu-system-mipsel qemu_pkg=qemu-system-mips machine="-M malta"
    console=ttyS0 memory=256 transport=virtio_pci blk=virtio-blk-pci ninep=virtio-9p-pci
    ;;
  *)
    echo "vmtest: ARCH must be armhf or mipsel (got '${arch:-}')" >&2
    exit 2
    ;;
esac
