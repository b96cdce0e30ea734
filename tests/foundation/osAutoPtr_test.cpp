/*
 * Checks that osAutoPtr deletes its object on reset and at scope end, gives it up on release, and
 * throws osException when used while null. Probe counts live instances, so the count shows each
 * deletion.
 */
#include "foundation/osAutoPtr.h"

#include <gtest/gtest.h>

#include <string>

using namespace orvik;

namespace {
struct Probe {
    static inline int alive = 0;
    std::string text = "x";
    Probe() { ++alive; }
    ~Probe() { --alive; }
};
}  // namespace

TEST(osAutoPtr, OwnsAndResets) {
    Probe::alive = 0;
    {
        osAutoPtr<Probe> p(new Probe);
        Probe* raw = p.get();
        p.reset(raw);  // the pointer it already holds: stays alive
        EXPECT_EQ(Probe::alive, 1);
        EXPECT_EQ(p->text, "x");
        // The old object goes as the new one comes, so the count is 1 again.
        p.reset(new Probe);
        EXPECT_EQ(Probe::alive, 1);
        // After release the caller must delete the object.
        Probe* handed = p.release();
        EXPECT_EQ(p.get(), nullptr);
        EXPECT_EQ(Probe::alive, 1);
        delete handed;
        p.reset(new Probe);
    }
    EXPECT_EQ(Probe::alive, 0);
}

TEST(osAutoPtr, NullUseThrows) {
    osAutoPtr<Probe> p;
    // Form 0 goes through operator*, form 1 through operator->.
    for (int form = 0; form < 2; ++form) {
        try {
            if (form == 0)
                (void)*p;
            else
                (void)p->text;
            FAIL() << form;
        } catch (osException const& e) {
            EXPECT_STREQ(e.Message(), "Tried to use NULL auto pointer.");
            EXPECT_EQ(e.Code(), -9954);
        }
    }
}
