# Builds the kernel-independent core: every C++ source of the module and its
# language runtime, folded by `ld -r` into one relocatable object that the
# installer links into the module of each supported kernel.

LLVM := $(BUILD)/third_party/llvm
CORE_OUT := $(BUILD)/core

KERNEL_CODEGEN := -O2 -mcmodel=kernel -fno-pic -fno-pie -mno-red-zone -mgeneral-regs-only \
  -mpreferred-stack-boundary=3 -mskip-rax-setup \
  -mindirect-branch=thunk-extern -mindirect-branch-register -mfunction-return=thunk-extern \
  -fcf-protection=branch -fno-jump-tables -fstack-protector-strong \
  -fno-strict-aliasing -fno-common -fno-delete-null-pointer-checks -fno-stack-clash-protection \
  -funwind-tables -fasynchronous-unwind-tables -fno-omit-frame-pointer \
  -DNDEBUG -Wall -Wextra -Wno-unused-parameter

LIBCXX_INCLUDES := -nostdinc++ -isystem framework/runtime/cxxrt -isystem $(LLVM)/libcxx/include
CORE_CXXFLAGS = -std=c++20 $(KERNEL_CODEGEN) $(LIBCXX_INCLUDES) -D_LIBCPP_BUILDING_LIBRARY -Iframework -I. \
  $(ZYDIS_DEFINES) $(ZYDIS_INCLUDES)

UNWIND_FLAGS := -D_LIBUNWIND_IS_BAREMETAL -D_LIBUNWIND_IS_NATIVE_ONLY -D_LIBUNWIND_HAS_NO_THREADS \
  -I$(LLVM)/libunwind/include -w
CXXABI_FLAGS := -std=c++17 $(KERNEL_CODEGEN) $(LIBCXX_INCLUDES) -I$(LLVM)/libcxxabi/include \
  -I$(LLVM)/libcxx/src -I$(LLVM)/libunwind/include -D_LIBCXXABI_BUILDING_LIBRARY \
  -DLIBCXXABI_USE_LLVM_UNWINDER -DLIBCXXABI_NON_DEMANGLING_TERMINATE -D_LIBCXXABI_HAS_NO_THREADS \
  -D_LIBCPP_BUILDING_LIBRARY -DLIBCXX_BUILDING_LIBCXXABI -w

CXXABI_SRCS := cxa_aux_runtime cxa_default_handlers cxa_exception cxa_handlers cxa_personality \
  cxa_vector cxa_virtual private_typeinfo stdlib_exception stdlib_stdexcept stdlib_typeinfo
UNWIND_SRCS := libunwind.cpp UnwindLevel1.c UnwindLevel1-gcc-ext.c UnwindRegistersSave.S UnwindRegistersRestore.S
LIBCXX_SRCS := vector hash stdexcept

RUNTIME_OBJS := $(CXXABI_SRCS:%=$(CORE_OUT)/llvm/%.o) $(UNWIND_SRCS:%=$(CORE_OUT)/llvm/%.o) \
  $(LIBCXX_SRCS:%=$(CORE_OUT)/llvm/libcxx_%.o)

# Zydis's decoder alone (no formatter, no encoder), freestanding, with the
# kernel code generation of the rest of the core.
ZYDIS := $(BUILD)/third_party/zydis
ZYDIS_DEFINES := -DZYAN_NO_LIBC -DZYDIS_STATIC_BUILD -DZYCORE_STATIC_BUILD \
  -DZYDIS_DISABLE_ENCODER -DZYDIS_DISABLE_FORMATTER
ZYDIS_INCLUDES := -I$(ZYDIS)/include -I$(ZYDIS)/zycore/include
ZYDIS_SRCS := Decoder DecoderData SharedData Register
ZYDIS_OBJS := $(ZYDIS_SRCS:%=$(CORE_OUT)/zydis/%.o)
RUNTIME_OBJS += $(ZYDIS_OBJS)

# Sources of the module itself; the fault points go into the test artefact only.
CORE_SRCS := $(sort $(wildcard framework/runtime/*.cpp framework/runtime/cxxrt/*.cpp framework/kernel/*.cpp))
# The dexil library.
CORE_SRCS += $(sort $(wildcard dexil/*.cpp dexil/*/*.cpp))
# The hook engine and live-patch helper.
CORE_SRCS += $(sort $(wildcard framework/hooks/*.cpp))
# The user-space channels of the filter-manager emulation.
CORE_SRCS += $(sort $(wildcard fltmgr/channels/*.cpp))
CORE_ASM := $(wildcard framework/runtime/*.S)
PRODUCT_SRCS := $(filter-out framework/runtime/FaultInjection.cpp,$(CORE_SRCS))
# The rest of the filter-manager emulation calls the driver's entry points by
# name; until the driver's sources exist only the test artefact links it, with
# its test driver behind those names.
FLTMGR_SRCS := $(filter-out fltmgr/channels/%,$(sort $(wildcard fltmgr/*/*.cpp)))
DRIVER_SRCS := $(sort $(wildcard vorn/*.cpp vorn/*/*.cpp))
CORE_SRCS += $(FLTMGR_SRCS)
ifneq ($(DRIVER_SRCS),)
PRODUCT_SRCS += $(FLTMGR_SRCS) $(DRIVER_SRCS)
endif

PRODUCT_OBJS := $(PRODUCT_SRCS:%.cpp=$(CORE_OUT)/product/%.o) $(CORE_ASM:%.S=$(CORE_OUT)/product/%.o)
# The test artefact also carries the in-kernel test suites.
KTEST_SRCS := $(sort $(wildcard tests/kernel/*.cpp tests/kernel/*/*.cpp))
TEST_OBJS := $(CORE_SRCS:%.cpp=$(CORE_OUT)/test/%.o) $(KTEST_SRCS:%.cpp=$(CORE_OUT)/test/%.o) \
  $(CORE_ASM:%.S=$(CORE_OUT)/test/%.o)

$(LLVM)/.done:
	bash setup/fetch-third-party.sh $(BUILD)

$(CORE_OUT)/llvm/%.o: $(LLVM)/.done
	@mkdir -p $(dir $@)
	$(CXX) $(CXXABI_FLAGS) -c $(LLVM)/libcxxabi/src/$*.cpp -o $@

# libunwind passes floating-point registers around as doubles; x86-64 never
# unwinds them, and this code may not touch the FPU, so a build copy of its
# sources carries them as 64-bit integers instead.
UNWIND_COPY := $(CORE_OUT)/libunwind-integer-fp
$(UNWIND_COPY)/.done: $(LLVM)/.done
	rm -rf $(UNWIND_COPY) && mkdir -p $(UNWIND_COPY)
	cp -r $(LLVM)/libunwind/src $(LLVM)/libunwind/include $(UNWIND_COPY)/
	sed -i -E 's/\bdouble\b/uint64_t/g' $(UNWIND_COPY)/src/*.hpp $(UNWIND_COPY)/src/libunwind.cpp $(UNWIND_COPY)/include/*.h
	touch $@
$(CORE_OUT)/llvm/libunwind.cpp.o: $(UNWIND_COPY)/.done
	@mkdir -p $(dir $@)
	$(CXX) -std=c++17 -fno-rtti -fno-exceptions $(KERNEL_CODEGEN) $(LIBCXX_INCLUDES) \
	  $(subst $(LLVM)/libunwind,$(UNWIND_COPY),$(UNWIND_FLAGS)) -c $(UNWIND_COPY)/src/libunwind.cpp -o $@
$(CORE_OUT)/llvm/%.c.o: $(LLVM)/.done
	@mkdir -p $(dir $@)
	$(CC) -std=gnu11 $(KERNEL_CODEGEN) $(UNWIND_FLAGS) -c $(LLVM)/libunwind/src/$*.c -o $@
$(CORE_OUT)/llvm/%.S.o: $(LLVM)/.done
	@mkdir -p $(dir $@)
	$(CC) $(UNWIND_FLAGS) -c $(LLVM)/libunwind/src/$*.S -o $@
$(CORE_OUT)/llvm/libcxx_%.o: $(LLVM)/.done
	@mkdir -p $(dir $@)
	$(CXX) $(CXXABI_FLAGS) -c $(LLVM)/libcxx/src/$*.cpp -o $@

$(ZYDIS)/.done:
	bash setup/fetch-third-party.sh $(BUILD)
$(CORE_OUT)/zydis/%.o: $(ZYDIS)/.done
	@mkdir -p $(dir $@)
	$(CC) -std=gnu11 $(KERNEL_CODEGEN) -ffreestanding -nostdinc $(ZYDIS_DEFINES) $(ZYDIS_INCLUDES) \
	  -I$(ZYDIS)/src -w -c $(ZYDIS)/src/$*.c -o $@

$(CORE_OUT)/product/%.o: %.cpp $(LLVM)/.done $(ZYDIS)/.done
	@mkdir -p $(dir $@)
	$(CXX) $(CORE_CXXFLAGS) -MMD -MP -c $< -o $@
$(CORE_OUT)/test/%.o: %.cpp $(LLVM)/.done $(ZYDIS)/.done
	@mkdir -p $(dir $@)
	$(CXX) $(CORE_CXXFLAGS) -DGAZO_FAULT_INJECTION -Itests/kernel -MMD -MP -c $< -o $@
$(CORE_OUT)/product/%.o: %.S
	@mkdir -p $(dir $@)
	$(CC) -Iframework -MMD -MP -c $< -o $@
$(CORE_OUT)/test/%.o: %.S
	@mkdir -p $(dir $@)
	$(CC) -Iframework -MMD -MP -c $< -o $@

# The compiler's dependency file of every object, whatever folder its source is
# in, so that a changed header rebuilds each object that includes it.
-include $(PRODUCT_OBJS:.o=.d) $(TEST_OBJS:.o=.d)

# ld -r, then the return-thunk sites for the kernel's patching.
define link_core
	ld -r --force-group-allocation -T framework/runtime/cxxrt/core.lds -o $@.pre.o $(2)
	python3 buildtools/return_sites.py $@.pre.o $@.rs.S
	$(CC) -c $@.rs.S -o $@.rs.o
	ld -r -o $@ $@.pre.o $@.rs.o
endef

$(CORE_OUT)/gazo_core.o: $(PRODUCT_OBJS) $(RUNTIME_OBJS) framework/runtime/cxxrt/core.lds buildtools/return_sites.py
	$(call link_core,product,$(PRODUCT_OBJS) $(RUNTIME_OBJS))
$(CORE_OUT)/gazo_core_test.o: $(TEST_OBJS) $(RUNTIME_OBJS) framework/runtime/cxxrt/core.lds buildtools/return_sites.py
	$(call link_core,test,$(TEST_OBJS) $(RUNTIME_OBJS))

core: $(CORE_OUT)/gazo_core.o $(CORE_OUT)/gazo_core_test.o
.PHONY: core
