// Shared set-up of the import-resolution tests: a fresh fake kernel, tables
// pre-filled with garbage (so zero entries are proven written), an empty
// dynamic-symbol table.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "host/FakeKernel.h"
#include "host/HostBackend.h"
#include "runtime/Exceptions.h"
#include "runtime/Imports.h"

namespace host {

constexpr unsigned char kTableGarbage = 0xAB;

class ImportFixture : public testing::Test {
protected:
    void SetUp() override {
        std::memset(hobix::BaseImportTable, kTableGarbage, sizeof(hobix::BaseImportTable));
        std::memset(hobix::KernelImportTable, kTableGarbage, sizeof(hobix::KernelImportTable));
        std::memset(gDynSymTable, 0, sizeof(gDynSymTable));
        SetDynSymCount(0);
    }
    void TearDown() override { SetDynSymCount(0); }

    // The name of the missing import, or nullopt when resolution succeeded.
    // Any other exception fails the test.
    std::optional<std::string> Resolve() {
        try {
            hobix::ResolveImports();
        } catch (const hobix::ResolveNotFound& e) {
            EXPECT_EQ(e.code(), -511) << e.what();
            return std::string(e.what());
        }
        return std::nullopt;
    }

    std::string BaseEntry(int index) { return EntryName(hobix::BaseImportTable[index]); }
    std::string KernelEntry(int index) { return EntryName(hobix::KernelImportTable[index]); }

    FakeKernel kernel;

private:
    // "0" for an empty entry, the symbol's name otherwise.
    std::string EntryName(uptr address) {
        if (address == 0) return "0";
        const std::string name = kernel.NameAt(address);
        return name.empty() ? "<unknown address>" : name;
    }
};

}  // namespace host
