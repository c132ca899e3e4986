# The debug-kernel lane: the VM suites once more on a 6.1 kernel built from
# Debian's source package with KASAN, lockdep, the atomic-sleep checks,
# kmemleak and UBSAN (setup/build-debug-kernel.sh), with the test artefact
# built from the address-sanitised core.
#   make debug-kernel    builds it (once; cached under the state folder)
#   make debug-modules   product and test artefact for it
#   make check-debug     every VM suite on it, then the KASAN self-test
#   make check-debug SUITES=hooks   one suite (or a few) alone

DEBUG_KDIR := $(shell bash setup/build-debug-kernel.sh --print-dir 2>/dev/null)
DEBUG_KCONFIG := $(DEBUG_KDIR)/config
# In recipes: known only once the source package is installed.
DEBUG_KDIR_SH = $$(bash setup/build-debug-kernel.sh --print-dir)

include framework/core-kasan.mk

debug-kernel:
	bash setup/build-debug-kernel.sh --place $(BUILD)/vm/kernels >/dev/null

# The sub-make reads the kernel's configuration only once it exists.
debug-modules: debug-kernel tools $(CORE_OUT)/gazo_core.o
	$(MAKE) $(CORE_OUT)/gazo_core_kasan.o
	d=$(DEBUG_KDIR_SH) && k=$$(cat $$d/kver) && \
	installer/gazo-install --headers $$d/linux --core $(CORE_OUT)/gazo_core.o --out $(BUILD)/kernels/$$k/product && \
	installer/gazo-install --headers $$d/linux --core $(CORE_OUT)/gazo_core_kasan.o --out $(BUILD)/kernels/$$k/faults \
	  --fault-injection --kasan --test-native tests/kernel/native && \
	GAZO_HEADERS=$$d/linux bash tests/livepatch/build.sh $$k $(BUILD)/kernels/$$k/livepatch

check-debug: debug-modules
	bash tests/vm/debug-kernel/check.sh $(BUILD) $$(cat $(DEBUG_KDIR_SH)/kver) $(SUITES)

.PHONY: debug-kernel debug-modules check-debug
