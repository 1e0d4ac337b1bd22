// The submission form, read back with Python's email parser: field order
// and names, decoded base64 parts, and device text that tries to make a
// field of its own arriving as one field.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "CrashReportForm.hpp"
#include "pasta_temp.hpp"
#include "zo/ZoData.hpp"
#include "zo/ZoNumber.hpp"

namespace {

using namespace zo;
using namespace crashcopy;

// "name=value" lines of the parsed form, values decoded, in order.
std::string parsed(const std::string& body, const std::string& boundary) {
    // The body goes to a file and through a real parser, so the check does not depend on the code
    // that built it. The result is empty when Python can't start or stops on its assert before
    // printing, and a comparison with the expected fields then fails.
    teste::PastaTemp dir;
    const std::string path = (dir / "form").string();
    // A form body has no message headers of its own, so a Content-Type line naming the boundary
    // and a blank line are put ahead of it. The temporary stream closes at the end of the
    // statement, which puts all bytes on disk before the script reads them.
    std::ofstream(path, std::ios::binary) << "Content-Type: multipart/form-data; boundary=\"" << boundary << "\"\r\n\r\n"
                                          << body;
    // Printing repr keeps each field on one output line, since a line feed in a value comes out as
    // the two characters \n. The b64 suffix marks parts with a Content-Transfer-Encoding header,
    // so a test can tell how a value travelled as well as what it was.
    const std::string script =
        "import email,sys\n"
        "m=email.message_from_binary_file(open(sys.argv[1],'rb'))\n"
        "assert m.is_multipart() and not m.defects, m.defects\n"
        "for p in m.get_payload():\n"
        "    v=p.get_payload(decode=True).decode('utf-8')\n"
        "    print(p.get_param('name', header='content-disposition') + '=' + repr(v) + "
        "(' b64' if p.get('Content-Transfer-Encoding') else ''))\n";
    const std::string scriptPath = (dir / "parse.py").string();
    std::ofstream(scriptPath) << script;
    FILE* p = ::popen(("/usr/bin/python3 '" + scriptPath + "' '" + path + "'").c_str(), "r");
    std::string out;
    char buf[1024];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    if (p) ::pclose(p);
    return out;
}

// The report's keys are not the form's names: SysInfoOSVersionKey becomes os_version and name
// becomes app_name. The whole output is compared at once, so a missing, extra or reordered field
// fails.
TEST(Form, FieldsInOrderWithTheirEncodings) {
    auto report = ZoMutableDictionary::dictionary();
    report->setObject(ZoStr("Quillo OS 4.0"), "SysInfoOSVersionKey");
    report->setObject(ZoStr("OS:Windows;OSBuild:1;OSMajorVersion:6;OSMinorVersion:1;"), "host_os_version");
    report->setObject(ZoNumber::numberWithInt(109), "bug_type");
    // These are the UTF-8 bytes of "Café 名". Text outside ASCII is expected as a base64 part,
    // unlike the plain os_version.
    report->setObject(ZoStr("Caf\xc3\xa9 \xe5\x90\x8d"), "name");
    report->setObject(ZoStr("Thread 0 crashed\nline 2"), "description");
    // This has no field of its own: it becomes the first line of page_source, "System ID: SYS-1",
    // ahead of the description.
    report->setObject(ZoStr("SYS-1"), "system_ID");
    report->setObject(ZoNumber::numberWithInt(-7), "restore_error");
    auto info = ZoMutableDictionary::dictionary();
    info->setObject(ZoStr("Simulated,7"), "SysInfoMachineConfigKey");
    // An empty value must still give a field, which arrives as an empty base64 part.
    info->setObject(ZoStr(""), "SysInfoSystemProfileKey");
    // The boundary takes the whole seconds only, so 820000000.4 ends it with 820000000.
    Ref<ZoString> boundary = crashReportFormBoundary(820000000.4);
    EXPECT_EQ(boundary->utf8(), "Ostrel-Multipart-Form-Message-820000000");
    const std::string body = crashReportFormBody(crashReportFormFields(report, info), boundary);
    EXPECT_EQ(parsed(body, boundary->utf8()),
              "os_version='Quillo OS 4.0'\n"
              "crc_version='2.0'\n"
              "host_os_version='OS:Windows;OSBuild:1;OSMajorVersion:6;OSMinorVersion:1;'\n"
              "machine_config='Simulated,7'\n"
              "bug_type='109'\n"
              "app_name='Café 名' b64\n"
              "restore_error='-7'\n"
              "page_source='System ID: SYS-1\\nThread 0 crashed\\nline 2' b64\n"
              "system_profile='' b64\n");
    // The closing delimiter is 45 bytes: 2 dashes, the 39-character boundary, 2 dashes and CRLF.
    // Finding it at size minus 45 proves that nothing follows it.
    EXPECT_EQ(body.rfind("--Ostrel-Multipart-Form-Message-820000000--\r\n"), body.size() - 45);
}

TEST(Form, InjectedPartsStayOneField) {
    auto report = ZoMutableDictionary::dictionary();
    report->setObject(ZoStr("1.0"), "os_version");
    report->setObject(ZoStr("109"), "bug_type");
    report->setObject(ZoStr("d"), "description");
    const std::string boundary = "Ostrel-Multipart-Form-Message-5";
    // The value imitates the start of a real part: a line break, the delimiter, a header naming
    // bug_type, a blank line and 999. Written out raw, it would end app_name after "App" and add a
    // second bug_type.
    const std::string attack = "App\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"bug_type\"\r\n\r\n999";
    report->setObject(ZoStr(attack), "name");
    // This text is ASCII on a single line, so the boundary inside it is what calls for base64
    // here.
    report->setObject(ZoStr("x --" + boundary + " y"), "orvida_version");
    const std::string body = crashReportFormBody(crashReportFormFields(report, nullptr), ZoStr(boundary));
    const std::string out = parsed(body, boundary);
    EXPECT_NE(out.find("crc_version='3.0'\n"), std::string::npos) << out;
    EXPECT_NE(out.find("bug_type='109'\n"), std::string::npos) << out;
    std::string repr;
    // Rebuilds what Python's repr prints for the value: CR and LF become escapes, while the double
    // quotes stay bare because the text has no single quote.
    for (char c : attack) repr += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
    EXPECT_NE(out.find("app_name='" + repr + "' b64\n"), std::string::npos) << out;
    EXPECT_NE(out.find("orvida_version='x --" + boundary + " y' b64\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" b64\n"), std::string::npos);
    EXPECT_EQ(out.find("bug_type='999'"), std::string::npos);
}

// Covers the padding cases: three bytes need none, two bytes take one "=", and empty input gives
// an empty string.
TEST(Form, Base64OfValues) {
    EXPECT_EQ(base64StringFromValue(ZoStr("abc"))->utf8(), "YWJj");
    EXPECT_EQ(base64StringFromValue(ZoStr("ab"))->utf8(), "YWI=");
    EXPECT_EQ(base64StringFromValue(ZoStr(""))->utf8(), "");
    // The length is passed explicitly because the first byte is zero and would end a C string.
    EXPECT_EQ(base64StringFromValue(ZoData::dataWithBytes("\x00\xff", 2))->utf8(), "AP8=");
    // A number is neither text nor data, and the result is null instead of the encoding of its
    // digits.
    EXPECT_FALSE(base64StringFromValue(ZoNumber::numberWithInt(1)));
    // A surrogate without its partner has no UTF-8 form. The expected YSBi decodes to "a b", so a
    // space takes its place and the rest of the text survives.
    const ZoUnichar lone[] = {'a', 0xD800, 'b'};
    EXPECT_EQ(base64StringFromValue(ZoString::stringWithCharacters(lone, 3))->utf8(), "YSBi");
}

}  // namespace

namespace {

TEST(Form, ReportsFromFiles) {
    teste::PastaTemp dir;
    auto write = [&](const std::string& name, const std::string& bytes) {
        const std::string p = (dir / name).string();
        std::ofstream(p, std::ios::binary) << bytes;
        return zo::ZoStr(p);
    };
    std::string why;
    // The form a restore log becomes: a JSON header line, then the text.
    auto ips = crashcopy::crashReportFromFile(
        write("restore.ips", "{\"name\":\"QuilloRestore\",\"bug_type\":\"194\",\"restore_error\":7}\nline 1\nline 2 \xff"),
        &why);
    ASSERT_TRUE(ips) << why;
    EXPECT_EQ(zo::cast<zo::ZoString>(ips->objectForKey("name"))->utf8(), "QuilloRestore");
    EXPECT_EQ(zo::cast<zo::ZoString>(ips->objectForKey("bug_type"))->utf8(), "194");
    EXPECT_EQ(zo::cast<zo::ZoNumber>(ips->objectForKey("restore_error"))->intValue(), 7);
    // The byte 0xFF is not valid UTF-8 and is dropped, while the space before it and the line
    // break stay.
    EXPECT_EQ(zo::cast<zo::ZoString>(ips->objectForKey("description"))->utf8(), "line 1\nline 2 ");
    auto plist = crashcopy::crashReportFromFile(
        write("A.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>bug_type</key><string>109"
              "</string><key>description</key><string>d</string></dict></plist>"),
        &why);
    ASSERT_TRUE(plist) << why;
    // Each row breaks one requirement: a bug_type in the header, parsable JSON, a JSON object, a
    // readable property list, a description, and a dictionary at the root.
    struct Case {
        const char* name;
        const char* bytes;
    } refused[] = {
        {"no-bug.ips", "{\"name\":\"x\"}\ntext"},
        {"not-json.ips", "{oops\ntext"},
        {"array.ips", "[1,2]\ntext"},
        {"junk.plist", "not a plist"},
        {"no-description.plist",
         "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>bug_type</key><string>1</string></dict></plist>"},
        {"not-dict.plist", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>"},
    };
    for (const auto& c : refused) EXPECT_FALSE(crashcopy::crashReportFromFile(write(c.name, c.bytes), &why)) << c.name;
    EXPECT_FALSE(crashcopy::crashReportFromFile(zo::ZoStr((dir / "missing.plist").string()), &why));
}

}  // namespace
