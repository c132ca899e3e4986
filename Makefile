# Top-level targets; `make demo` and `make check` install what they need
# (Debian packages, kernel images and headers, third-party sources) first.
BUILD ?= build
CC := gcc
CXX := g++
export BUILD

STATE := /var/lib/gazo-dev
# The kernels to build for and test on: the two that run every VM suite and
# the further supported kernels, which run the suites most tied to the kernel
# (`make deps` lists both); MATRIX=main keeps to the two, KERNELS="..." names
# them directly.
MATRIX ?= full
KERNELS = $(shell cat $(STATE)/kernels $(if $(filter full,$(MATRIX)),$(STATE)/extra-kernels) 2>/dev/null)
export MATRIX

all: core

include framework/core.mk
include tests/vm/debug-kernel/lane.mk

deps:
	bash setup/install-deps.sh $(if $(filter command line environment,$(origin KERNELS)),$(KERNELS))
	bash setup/fetch-third-party.sh $(BUILD)

$(BUILD)/tools/gazo-prepare: installer/target/gazo-prepare.c framework/runtime/ImageLayout.h
	@mkdir -p $(dir $@)
	$(CC) -O2 -static -Wall -Iframework -o $@ $<
$(BUILD)/tools/modload: tests/vm/tools/modload.c
	@mkdir -p $(dir $@)
	$(CC) -O2 -static -Wall -o $@ $<
$(BUILD)/tools/btf-offsets: tests/vm/tools/btf-offsets.c
	@mkdir -p $(dir $@)
	$(CC) -O2 -static -Wall -o $@ $<
$(BUILD)/tools/deepdir: tests/vm/tools/deepdir.c
	@mkdir -p $(dir $@)
	$(CC) -O2 -static -Wall -o $@ $<
$(BUILD)/tools/threads: tests/vm/tools/threads.c
	@mkdir -p $(dir $@)
	$(CC) -O2 -static -pthread -Wall -o $@ $<
$(BUILD)/tools/syscall_loop: benchmarks/hookcost/syscall_loop.c
	@mkdir -p $(dir $@)
	$(CC) -O2 -static -Wall -o $@ $<
$(BUILD)/tools/fentry_loop: benchmarks/hookpeers/fentry_loop.c
	@mkdir -p $(dir $@)
	$(CC) -O2 -static -Wall -o $@ $<
# The channels' VM test program, over the client library.
$(BUILD)/tools/channel-tests: tests/vm/tools/channel-tests.c client/gazo_client.c client/gazo_client.h \
  tests/kernel/channels/TestPortProtocol.h
	@mkdir -p $(dir $@)
	$(CC) -O2 -static -pthread -Wall -I. -o $@ tests/vm/tools/channel-tests.c client/gazo_client.c
$(BUILD)/tools/channel_bench: benchmarks/channels/channel_bench.c client/gazo_client.c client/gazo_client.h \
  tests/kernel/channels/TestPortProtocol.h
	@mkdir -p $(dir $@)
	$(CC) -O2 -static -pthread -Wall -I. -o $@ benchmarks/channels/channel_bench.c client/gazo_client.c
$(BUILD)/tools/pststorm: tests/vm/tools/pststorm.c
	@mkdir -p $(dir $@)
	$(CC) -O2 -static -pthread -Wall -o $@ $<
$(BUILD)/tools/vfsops: tests/vm/tools/vfsops.c
	@mkdir -p $(dir $@)
	$(CC) -O2 -static -Wall -o $@ $<
$(BUILD)/tools/vfs_bench: benchmarks/vfshooks/vfs_bench.c
	@mkdir -p $(dir $@)
	$(CC) -O2 -static -pthread -Wall -o $@ $<
tools: $(BUILD)/tools/vfs_bench $(BUILD)/tools/vfsops $(BUILD)/tools/pststorm $(BUILD)/tools/channel_bench $(BUILD)/tools/channel-tests $(BUILD)/tools/syscall_loop $(BUILD)/tools/gazo-prepare $(BUILD)/tools/modload $(BUILD)/tools/btf-offsets $(BUILD)/tools/deepdir \
  $(BUILD)/tools/threads $(BUILD)/tools/fentry_loop

# One core, installed for every supported kernel; the fault-injection test
# artefact is installed the same way from the test core.
# Compilers that `make deps` unpacked for kernels built with another gcc
# than the machine's (bullseye's gcc-10).
modules: export PATH := $(abspath $(BUILD))/toolchain/usr/bin:$(PATH)
modules: core tools
	@test -n "$(KERNELS)" || { echo "no kernels known: run 'make deps' first" >&2; exit 1; }
	for k in $(KERNELS); do \
	  headers=$$(installer/find-headers.sh $$k) || exit 1; \
	  installer/gazo-install --headers $$headers --core $(CORE_OUT)/gazo_core.o --out $(BUILD)/kernels/$$k/product || exit 1; \
	  installer/gazo-install --headers $$headers --core $(CORE_OUT)/gazo_core_test.o --out $(BUILD)/kernels/$$k/faults --fault-injection \
	    --test-native tests/kernel/native || exit 1; \
	  bash tests/livepatch/build.sh $$k $(BUILD)/kernels/$$k/livepatch || exit 1; \
	done

unit: $(ZYDIS)/.done
	cmake -S tests/unit -B $(BUILD)/unit -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
	cmake --build $(BUILD)/unit
	cmake -S tests/unit -B $(BUILD)/unit-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DGAZO_TSAN=ON >/dev/null
	cmake --build $(BUILD)/unit-tsan

# Every VM suite runs on the debug lane's kernel too; a machine builds that
# kernel once (cached under the state folder).
check: deps
	$(MAKE) -j$$(nproc) modules unit
	$(MAKE) -j$$(nproc) debug-modules
	GAZO_DEBUG_KVER=$$(cat $$(bash setup/build-debug-kernel.sh --print-dir)/kver) bash tests/check.sh $(BUILD) $(KERNELS)

demo: deps
	$(MAKE) -j$$(nproc) modules
	@for k in $(KERNELS); do \
	  echo "===== $$k"; \
	  tests/vm/fetch-kernel.sh $$k $(BUILD)/vm/kernels >/dev/null || exit 1; \
	  rm -rf $(BUILD)/vm/payload-demo && mkdir -p $(BUILD)/vm/payload-demo && \
	  cp $(BUILD)/kernels/$$k/product/gazo.ko $(BUILD)/tools/gazo-prepare tests/vm/lib.sh tests/vm/demo/run.sh $(BUILD)/vm/payload-demo/ && \
	  tests/vm/run-vm.sh --kernel-dir $(BUILD)/vm/kernels/$$k --payload $(BUILD)/vm/payload-demo \
	    --log $(BUILD)/vm/demo-$$k.log --timeout 300 --name demo-$$k || exit 1; \
	  grep -E '^== |gazo' $(BUILD)/vm/demo-$$k.log | grep -v 'GAZO-' | awk '!seen[$$0]++'; \
	done

# The README's set-up on a fresh minimal Debian 12 root under the build folder
# (debootstrap; not part of check). UNTIL=demo stops after `make demo`.
fresh-machine-check:
	bash setup/fresh-machine-check.sh $(BUILD) $(UNTIL)

clean:
	rm -rf $(CORE_OUT) $(BUILD)/kernels $(BUILD)/tools $(BUILD)/unit

.PHONY: all deps tools modules unit check demo clean fresh-machine-check
