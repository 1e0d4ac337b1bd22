// Colours: clamped components, equality, and both archive forms; the keyed
// one read by Python's plistlib.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "comando_host.hpp"
#include "pasta_temp.hpp"
#include "python_oracle.hpp"
#include "zo/ZoColor.hpp"
#include "zo/ZoData.hpp"
#include "zo/ZoDictionary.hpp"

using namespace zo;

// Checks that colour components stay within 0 to 1, that equality and hashes follow from them, and
// that a colour survives both the keyed and the plain archive. The last test works through one
// temporary file: the keyed archive is written, Python prints its values, removes one and saves it
// in place, and only then is the file read again to see the error.
TEST(Color, ComponentsAreClampedToZeroToOne) {
    // NaN is the awkward row: it compares false with everything, so a clamp made of plain
    // comparisons can let it through, yet 0 is expected. The infinities go to the nearest end.
    struct Row {
        double in, out;
    } rows[] = {{0.5, 0.5}, {0, 0}, {1, 1}, {-0.25, 0}, {1.5, 1}, {NAN, 0}, {INFINITY, 1}, {-INFINITY, 0}};
    for (auto& r : rows) {
        auto c = ZoColor::colorWithCalibratedRed(r.in, r.in, r.in, r.in);
        EXPECT_EQ(c->redComponent(), r.out) << r.in;
        EXPECT_EQ(c->greenComponent(), r.out) << r.in;
        EXPECT_EQ(c->blueComponent(), r.out) << r.in;
        EXPECT_EQ(c->alphaComponent(), r.out) << r.in;
    }
    auto red = ZoColor::colorWithCalibratedRed(1, 0, 0, 128.0 / 255);
    EXPECT_TRUE(red->isEqual(ZoColor::colorWithCalibratedRed(1, 0, 0, 128.0 / 255)));
    EXPECT_EQ(red->hash(), ZoColor::colorWithCalibratedRed(1, 0, 0, 128.0 / 255)->hash());
    EXPECT_FALSE(red->isEqual(ZoColor::colorWithCalibratedRed(1, 0, 0, 1)));
    // An object of another class has to compare unequal, not be read as a colour.
    EXPECT_FALSE(red->isEqual(ZoStr("red")));
}

TEST(Color, BothArchiveFormsReadBack) {
    auto c = ZoColor::colorWithCalibratedRed(1, 0.25, 0, 128.0 / 255);
    for (bool keyed : {true, false}) {
        Ref<ZoError> error;
        auto data = keyed ? ZoKeyedArchiver::archivedDataWithRootObject(c, &error)
                          : ZoArchiver::archivedDataWithRootObject(c, &error);
        ASSERT_TRUE(data) << keyed;
        auto back = keyed ? ZoKeyedUnarchiver::unarchivedObjectWithData(data, &error)
                          : ZoUnarchiver::unarchivedObjectWithData(data, &error);
        ASSERT_TRUE(back) << (error ? error->description()->utf8() : "");
        auto* color = cast<ZoColor>(back.get());
        ASSERT_TRUE(color);
        // 128.0 / 255 has no exact binary form, so storing it with less precision would bring back
        // a different number.
        EXPECT_TRUE(color->isEqual(c)) << keyed;
    }
}

TEST(Color, PythonReadsTheKeyedFormAndASpoiledOneIsAnError) {
    auto data = ZoKeyedArchiver::archivedDataWithRootObject(ZoColor::colorWithCalibratedRed(1, 0, 0.5, 1));
    ASSERT_TRUE(data);
    teste::PastaTemp dir;
    const auto path = (dir / "color.bin").string();
    // The length is passed explicitly because binary data may hold zero bytes, which would end a C
    // string early.
    teste::escreverArquivo(path, std::string(reinterpret_cast<const char*>(data->bytes()), data->length()));
    // The script's argument is a file that holds the path, not the path itself. The colour is
    // found by its ZO.red key, and its class entry is an index into the same object table.
    const char* script = R"PY(
import plistlib, sys
path = open(sys.argv[1]).read().strip()
top = plistlib.load(open(path, 'rb'))
objects = top['$objects']
color = [o for o in objects if isinstance(o, dict) and 'ZO.red' in o][0]
print(color['ZO.red'], color['ZO.green'], color['ZO.blue'], color['ZO.alpha'])
print(objects[color['$class'].data]['$classname'] if hasattr(color['$class'], 'data') else '?')
del color['ZO.blue']
plistlib.dump(top, open(path, 'wb'), fmt=plistlib.FMT_BINARY)
)PY";
    const auto lines = zo_teste::lines(zo_teste::runPython(script, teste::caminhoNoHost(path)));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "1.0 0.0 0.5 1.0");
    EXPECT_EQ(lines[1], "ZoColor");
    auto spoiled = ZoData::dataWithContentsOfFile(ZoStr(path));
    ASSERT_TRUE(spoiled);
    Ref<ZoError> error;
    // A missing component makes the whole read fail with an error; blue is not quietly taken as 0.
    EXPECT_FALSE(ZoKeyedUnarchiver::unarchivedObjectWithData(spoiled, &error));
    EXPECT_TRUE(error);
}
