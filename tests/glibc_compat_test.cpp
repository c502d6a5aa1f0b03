// The stand-ins for glibc functions that the portable builds link in. This
// program links them too, so they take the place of glibc's here as well:
// glibc's own, found past them, is the reference.

#include <cstdint>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <set>
#include <stdexcept>

extern "C" std::uint32_t arc4random() noexcept;

namespace {

using FindObject = int (*)(void*, dl_find_object*);

int thrower(int depth)
{
    if (depth == 0)
        throw std::runtime_error("from the bottom");
    return thrower(depth - 1) + 1;
}

struct Address {
    const char* name;
    void* address;
};

void PrintTo(const Address& a, std::ostream* out)
{
    *out << a.name;
}

class FindsObjectsAsGlibcDoes : public testing::TestWithParam<Address> {};

TEST_P(FindsObjectsAsGlibcDoes, SameMappingAndFrameData)
{
    auto glibcFind = reinterpret_cast<FindObject>(::dlsym(RTLD_NEXT, "_dl_find_object"));
    ASSERT_NE(glibcFind, nullptr) << "this glibc has no _dl_find_object to compare with";
    ASSERT_NE(glibcFind, &_dl_find_object) << "the stand-in is not linked in";
    dl_find_object expected{};
    dl_find_object found{};
    const int expectedStatus = glibcFind(GetParam().address, &expected);
    ASSERT_EQ(_dl_find_object(GetParam().address, &found), expectedStatus);
    if (expectedStatus != 0)
        return;
    EXPECT_EQ(found.dlfo_eh_frame, expected.dlfo_eh_frame);
    EXPECT_LE(found.dlfo_map_start, GetParam().address);
    EXPECT_GT(found.dlfo_map_end, GetParam().address);
}

INSTANTIATE_TEST_SUITE_P(Addresses, FindsObjectsAsGlibcDoes,
                         testing::Values(Address{"ThisProgram", reinterpret_cast<void*>(&thrower)},
                                         Address{"TheCLibrary", reinterpret_cast<void*>(&::dlsym)},
                                         Address{"Unmapped", reinterpret_cast<void*>(16)}),
                         [](const testing::TestParamInfo<Address>& info) { return std::string(info.param.name); });

// The unwinder finds its way through the stand-in.
TEST(GlibcCompat, ExceptionsUnwindThroughFrames)
{
    EXPECT_THROW(thrower(8), std::runtime_error);
}

TEST(GlibcCompat, RandomWordsDiffer)
{
    std::set<std::uint32_t> words;
    for (int i = 0; i < 16; ++i)
        words.insert(arc4random());
    EXPECT_GT(words.size(), 1U);
}

}  // namespace
