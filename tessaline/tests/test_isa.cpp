/*
 * Checks that nested instruction-set limits narrow the active level and that leaving each scope
 * restores the level before it; expectations adapt to processors below AVX, and builds without x86
 * dispatch must report the base level.
 */
#include <gtest/gtest.h>

#include "tessaline/src/isa.hpp"

namespace {

using tessaline::Isa;

TEST(Isa, LimitNarrowsAndRestores) {
    const Isa cpu = tessaline::cpu_isa();
    ASSERT_EQ(tessaline::active_isa(), cpu);
    {
        tessaline::IsaLimit outer(Isa::avx);
        EXPECT_EQ(tessaline::active_isa(), cpu < Isa::avx ? cpu : Isa::avx);
        {
            tessaline::IsaLimit inner(Isa::base);
            EXPECT_EQ(tessaline::active_isa(), Isa::base);
            EXPECT_TRUE(tessaline::isa_allows(Isa::base));
            EXPECT_FALSE(tessaline::isa_allows(Isa::avx));
        }
        EXPECT_EQ(tessaline::active_isa(), cpu < Isa::avx ? cpu : Isa::avx);
    }
    EXPECT_EQ(tessaline::active_isa(), cpu);
#if !TESSALINE_X86_DISPATCH
    EXPECT_EQ(cpu, Isa::base);
#endif
}

}  // namespace
