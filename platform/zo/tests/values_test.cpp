#include <gtest/gtest.h>

#include "zo/Zo.hpp"

using namespace zo;

TEST(ZoObjectTest, ReferenceCountsFollowLinks) {
    auto s = ZoStr("hello");
    EXPECT_EQ(s->retainCount(), 1u);
    {
        Ref<ZoString> t = s;
        EXPECT_EQ(s->retainCount(), 2u);
    }
    EXPECT_EQ(s->retainCount(), 1u);
}

TEST(ZoObjectTest, ClassRegistryFindsRegisteredClassesOnly) {
    ZoClass* c = ZoClass::classNamed("ZoMutableArray");
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->isSubclassOfClass(ZoArray::staticClass()));
    EXPECT_EQ(ZoClass::classNamed("NoSuchClass"), nullptr);
    auto obj = c->createInstance();
    ASSERT_TRUE(obj);
    EXPECT_TRUE(obj->isKindOfClass(ZoArray::staticClass()));
    EXPECT_EQ(obj->className(), "ZoMutableArray");
}

TEST(ZoValuesTest, DictionaryKeepsInsertionOrder) {
    auto d = ZoMutableDictionary::dictionary();
    for (const char* k : {"z", "a", "m", "b"}) d->setObject(ZoStr(k), k);
    d->removeObjectForKey("m");
    d->setObject(ZoNumber::numberWithInt(3), "m");
    std::string order;
    d->forEach([&](ZoObject* k, ZoObject*) { order += static_cast<ZoString*>(k)->utf8(); });
    EXPECT_EQ(order, "zabm");
    EXPECT_TRUE(static_cast<ZoNumber*>(d->objectForKey("m"))->isEqual(ZoNumber::numberWithDouble(3.0)));
}

TEST(ZoValuesTest, FormatWithObjects) {
    auto t = ZoString::stringWithFormat("%@ = %d (%.2f) %@", ZoStr("x"), 42, 1.5, nullptr);
    EXPECT_EQ(t->utf8(), "x = 42 (1.50) (null)");
    auto u = ZoString::stringWithFormat("%2$@ %1$@", ZoStr("a"), ZoStr("b"));
    EXPECT_EQ(u->utf8(), "b a");
}

TEST(ZoValuesTest, ExceptionsCarryNameAndReason) {
    try {
        ZoMutableArray::array()->objectAtIndex(3);
        FAIL();
    } catch (const ZoRaised& r) {
        EXPECT_TRUE(r.exception()->name()->isEqual(ZoRangeException.get()));
    }
}
