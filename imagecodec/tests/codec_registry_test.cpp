// codec_registry_test.cpp - registration, replacement, key order and allocation failures.
//
// This program links no start-up registrations, so each test begins without a registry.
#include "codec_registry.h"

#include <gtest/gtest.h>

#include <new>
#include <vector>

#include "allocation_hook.h"

namespace {

void other_loader(const std::string&, unsigned char**, std::int32_t*, std::int32_t*, std::int32_t*,
                  std::int32_t*, std::int32_t*, LoaderFlags, std::int32_t*, unsigned char**) {}

int other_saver(const std::string&, const unsigned char*, std::uint32_t, std::uint32_t,
                std::uint32_t, std::uint32_t, std::uint32_t, const unsigned char*, SaverFlags) {
    return 0;
}

// The registry is a global pointer that registration fills on first use, so state would leak from
// one test to the next. The fixture clears it on both sides of each test.
class CodecRegistry : public ::testing::Test {
protected:
    void SetUp() override { forget(); }
    void TearDown() override {
        // A test that stops early at a failed ASSERT may leave the hook armed, so it is disarmed
        // before anything else runs.
        allocation_hook::fail_allocation(0);
        forget();
    }
    // The program never releases the registry; a test does, to start again from none.
    static void forget() {
        delete image_codec_registry;
        // Without this reset the next registration would find a non-null pointer and use the
        // deleted registry.
        image_codec_registry = nullptr;
    }
};

TEST_F(CodecRegistry, FirstSaverCreatesTheRegistry) {
    ASSERT_EQ(image_codec_registry, nullptr);
    EXPECT_TRUE(register_saver("bitmap", save_bitmap));
    ASSERT_NE(image_codec_registry, nullptr);
    EXPECT_TRUE(image_codec_registry->loaders.empty());
    ASSERT_EQ(image_codec_registry->savers.size(), 1u);
    EXPECT_EQ(image_codec_registry->savers.at("bitmap"), save_bitmap);
}

TEST_F(CodecRegistry, RegisteringAgainReplacesAndKeepsThePointer) {
    EXPECT_TRUE(register_loader("bitmap", load_bitmap));
    EXPECT_TRUE(register_saver("bitmap", save_bitmap));
    // Code that has kept the pointer must still see later registrations, so replacing an entry may
    // not build a new registry. The checks also show that loaders and savers with the same name
    // are independent.
    ImageCodecRegistry* const registry = image_codec_registry;
    EXPECT_TRUE(register_loader("bitmap", other_loader));
    EXPECT_EQ(image_codec_registry, registry);
    ASSERT_EQ(registry->loaders.size(), 1u);
    EXPECT_EQ(registry->loaders.at("bitmap"), other_loader);
    ASSERT_EQ(registry->savers.size(), 1u);
    EXPECT_EQ(registry->savers.at("bitmap"), save_bitmap);

    EXPECT_TRUE(register_saver("bitmap", other_saver));
    EXPECT_EQ(registry->savers.at("bitmap"), other_saver);
    EXPECT_EQ(registry->loaders.at("bitmap"), other_loader);
}

TEST_F(CodecRegistry, NamesAreOrderedByteWiseAsUnsigned) {
    // The explicit length keeps the NUL; built from the literal alone, the string would end at
    // "b".
    const std::string nul_second("b\0", 2);
    for (const std::string& name :
         {std::string("bitmap"), std::string("Bitmap"), std::string("bit"), std::string("bitmapx"),
          std::string(), std::string("\x80"), std::string("\x7f"), std::string("b\xff"),
          std::string("b\x01"), nul_second})
        EXPECT_TRUE(register_loader(name, load_bitmap));
    std::vector<std::string> keys;
    // The names were registered out of order, so this sequence comes from the map's ordering. A
    // signed comparison would put "\x80" first.
    for (const auto& entry : image_codec_registry->loaders) keys.push_back(entry.first);
    // Case matters, a prefix comes first, and bytes of 128 and above sort last.
    const std::vector<std::string> expected = {"",       "Bitmap",  nul_second, "b\x01", "bit",
                                               "bitmap", "bitmapx", "b\xff",    "\x7f",  "\x80"};
    EXPECT_EQ(keys, expected);
    EXPECT_TRUE(image_codec_registry->savers.empty());
}

TEST_F(CodecRegistry, EntryKeepsItsOwnCopyOfTheName) {
    std::string name = "bitmap";
    register_saver(name, save_bitmap);
    // Overwrites the character in place before clearing, so a key sharing the caller's storage
    // would be seen to change.
    name[0] = 'X';
    name.clear();
    ASSERT_EQ(image_codec_registry->savers.count("bitmap"), 1u);
    EXPECT_EQ(image_codec_registry->savers.size(), 1u);
}

// Fails each allocation of a registration in turn. A failure while the registry is created
// leaves the pointer empty; a failure while the entry is inserted leaves the maps as they
// were. Either way the next registration succeeds.
TEST_F(CodecRegistry, AllocationFailureLeavesNothingHalfBuilt) {
    // The length makes the copied key need a heap allocation of its own, which adds one more point
    // of failure to test.
    const std::string long_name = "a format name longer than any short-string buffer";
    for (bool existing : {false, true}) {
        int failures = 0;
        // No end condition: the loop stops once nth exceeds the allocations a registration needs,
        // since the call then completes without throwing.
        for (int nth = 1;; ++nth) {
            SCOPED_TRACE(::testing::Message()
                         << "registry existed: " << existing << ", failing allocation " << nth);
            forget();
            // Done before the hook is armed, so that these allocations are not counted.
            if (existing) register_saver("bitmap", save_bitmap);
            ImageCodecRegistry* const before = image_codec_registry;

            allocation_hook::fail_allocation(nth);
            bool threw = false;
            try {
                register_loader(long_name, load_bitmap);
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            const int made = allocation_hook::allocations_made();
            // Disarmed before the checks, which may allocate themselves.
            allocation_hook::fail_allocation(0);
            if (!threw) {
                EXPECT_GT(made, 0);
                break;
            }
            ++failures;
            // A null pointer is accepted only if there was no registry before and the very first
            // allocation failed. After any later failure the registry stays, without the new
            // loader.
            if (image_codec_registry == nullptr) {
                EXPECT_FALSE(existing);
                EXPECT_EQ(nth, 1) << "only the first allocation creates the registry";
            } else {
                if (existing) {
                    EXPECT_EQ(image_codec_registry, before);
                }
                EXPECT_TRUE(image_codec_registry->loaders.empty());
                EXPECT_EQ(image_codec_registry->savers.size(), existing ? 1u : 0u);
            }
            EXPECT_TRUE(register_loader(long_name, load_bitmap));
            ASSERT_NE(image_codec_registry, nullptr);
            EXPECT_EQ(image_codec_registry->loaders.size(), 1u);
            // Bounds the loop if registration were to keep throwing.
            ASSERT_LT(nth, 100);
        }
        // A new entry needs at least a map node and the text of its key, which makes 2; creating
        // the registry object adds a third.
        EXPECT_GE(failures, existing ? 2 : 3);
    }
}

}  // namespace
