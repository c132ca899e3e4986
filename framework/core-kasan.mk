# The third core build: the test artefact's sources compiled with the kernel's
# address-sanitizer instrumentation (stack, heap, globals), for the debug
# kernel only. Its parameters come from that kernel's configuration, and the
# checks it calls are that kernel's own (exported by its KASAN runtime). The
# language runtime and the decoder stay uninstrumented: the unwinder reads
# other frames' stack slots, red zones included.
# needs: DEBUG_KCONFIG (the debug kernel's .config)

KASAN_OUT := $(CORE_OUT)/kasan
kasan_config = $(shell sed -n 's/^CONFIG_$(1)=//p' $(DEBUG_KCONFIG) 2>/dev/null)
KASAN_CXXFLAGS = -fsanitize=kernel-address -fasan-shadow-offset=$(call kasan_config,KASAN_SHADOW_OFFSET) \
  --param asan-globals=1 --param asan-instrument-allocas=1 \
  --param asan-instrumentation-with-call-threshold=$(if $(call kasan_config,KASAN_INLINE),10000,0) \
  --param asan-stack=$(if $(call kasan_config,KASAN_STACK),1,0)

KASAN_OBJS := $(CORE_SRCS:%.cpp=$(KASAN_OUT)/%.o) $(KTEST_SRCS:%.cpp=$(KASAN_OUT)/%.o) \
  $(CORE_ASM:%.S=$(KASAN_OUT)/%.o) $(KASAN_OUT)/framework/runtime/kasan/KasanCxxSupport.o

$(KASAN_OUT)/.config: $(DEBUG_KCONFIG)
	@test -n "$(call kasan_config,KASAN_SHADOW_OFFSET)" || { echo "no KASAN in $(DEBUG_KCONFIG)" >&2; exit 1; }
	@mkdir -p $(dir $@)
	cp $< $@
$(KASAN_OUT)/framework/runtime/kasan/KasanCxxSupport.o: framework/runtime/kasan/KasanCxxSupport.cpp $(KASAN_OUT)/.config
	@mkdir -p $(dir $@)
	$(CXX) $(CORE_CXXFLAGS) -DGAZO_KASAN_SHADOW_OFFSET=$(call kasan_config,KASAN_SHADOW_OFFSET) -MMD -MP -c $< -o $@
$(KASAN_OUT)/%.o: %.cpp $(LLVM)/.done $(ZYDIS)/.done $(KASAN_OUT)/.config
	@mkdir -p $(dir $@)
	$(CXX) $(CORE_CXXFLAGS) $(KASAN_CXXFLAGS) -DGAZO_FAULT_INJECTION -Itests/kernel -MMD -MP -c $< -o $@
$(KASAN_OUT)/%.o: %.S
	@mkdir -p $(dir $@)
	$(CC) -Iframework -MMD -MP -c $< -o $@

-include $(wildcard $(KASAN_OUT)/*/*/*.d $(KASAN_OUT)/*/*/*/*.d $(KASAN_OUT)/tests/kernel/*.d $(KASAN_OUT)/tests/kernel/*/*.d)

$(CORE_OUT)/gazo_core_kasan.o: $(KASAN_OBJS) $(RUNTIME_OBJS) framework/runtime/cxxrt/core.lds buildtools/return_sites.py
	$(call link_core,kasan,$(KASAN_OBJS) $(RUNTIME_OBJS))
