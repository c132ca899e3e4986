# Top-level targets; `make demo` and `make check` install what they need
# (Debian packages, kernel images and headers, third-party sources) first.
BUILD ?= build
CC := gcc
CXX := g++
export BUILD

STATE := /var/lib/gazo-dev
KERNELS = $(shell cat $(STATE)/kernels 2>/dev/null)

all: core

include framework/core.mk

deps:
	bash setup/install-deps.sh
	bash setup/fetch-third-party.sh $(BUILD)

$(BUILD)/tools/gazo-prepare: installer/target/gazo-prepare.c
	@mkdir -p $(dir $@)
	$(CC) -O2 -static -Wall -o $@ $<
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
$(BUILD)/tools/pststorm: tests/vm/tools/pststorm.c
	@mkdir -p $(dir $@)
	$(CC) -O2 -static -pthread -Wall -o $@ $<
tools: $(BUILD)/tools/pststorm $(BUILD)/tools/syscall_loop $(BUILD)/tools/gazo-prepare $(BUILD)/tools/modload $(BUILD)/tools/btf-offsets $(BUILD)/tools/deepdir \
  $(BUILD)/tools/threads

# One core, installed for every supported kernel; the fault-injection test
# artefact is installed the same way from the test core.
modules: core tools
	@test -n "$(KERNELS)" || { echo "no kernels known: run 'make deps' first" >&2; exit 1; }
	for k in $(KERNELS); do \
	  installer/gazo-install --headers /usr/src/linux-headers-$$k --core $(CORE_OUT)/gazo_core.o --out $(BUILD)/kernels/$$k/product || exit 1; \
	  installer/gazo-install --headers /usr/src/linux-headers-$$k --core $(CORE_OUT)/gazo_core_test.o --out $(BUILD)/kernels/$$k/faults --fault-injection \
	    --test-native tests/kernel/native || exit 1; \
	  bash tests/livepatch/build.sh $$k $(BUILD)/kernels/$$k/livepatch || exit 1; \
	done

unit: $(ZYDIS)/.done
	cmake -S tests/unit -B $(BUILD)/unit -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
	cmake --build $(BUILD)/unit
	cmake -S tests/unit -B $(BUILD)/unit-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DGAZO_TSAN=ON >/dev/null
	cmake --build $(BUILD)/unit-tsan

check: deps
	$(MAKE) -j$$(nproc) modules unit
	bash tests/check.sh $(BUILD) $(KERNELS)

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

clean:
	rm -rf $(CORE_OUT) $(BUILD)/kernels $(BUILD)/tools $(BUILD)/unit

.PHONY: all deps tools modules unit check demo clean
