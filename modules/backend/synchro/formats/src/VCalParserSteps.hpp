/*
 * Gives calling code direct access to the inner steps of VCalParser without adding any parsing or
 * generating logic of its own. The class inherits from the parser through CommonParserSteps and
 * re-declares chosen base members in its public section, so a call to one of them runs the
 * parser's own code on the same object. An instance from the factory has already been through
 * setUp, and only then is it handed to the caller. The names run from parsing callbacks and value
 * mappings through dates, time zones, durations and recurrence rules to the generating side.
 */
#pragma once
// The vCalendar parser's reading and writing steps, opened for tests:
// VCalParserSteps::initWithPhone makes a parser whose steps can be called.

#include "CommonParserSteps.hpp"
#include "formats/VCalParser.hpp"
#include "VCalTZPeriods.hpp"

namespace formats {

// Each using-declaration changes only the access of a name, and only when it is looked up through
// this class; through a plain VCalParser the original access still applies. The named member must
// exist in VCalParser and be accessible to derived classes, so renaming it, removing it or making
// it private there stops this class from compiling. One line covers every overload of its name, so
// a new overload needs no new line here.
class VCalParserSteps : public CommonParserSteps<VCalParser> {
public:
    // Builds the parser in two stages, construction without arguments and then setUp with the
    // phone and context. The result is null when setUp reports failure, so callers must check it
    // before calling any step.
    static zo::Ref<VCalParserSteps> initWithPhone(FormatsPhone* phone, zo::ZoDictionary* context) {
        auto p = zo::make<VCalParserSteps>();
        // The setUp named here is the one brought in from VCalParser by the using-declaration
        // further down, which is visible because member bodies are compiled as if after the whole
        // class. When it returns false, the half-prepared object is not passed on.
        return p->setUp(phone, context) ? p : nullptr;
    }
    using VCalParser::initCapabilities;
    using VCalParser::getParamNameForWellKnownValue;
    using VCalParser::vcalCallbackTable;
    using VCalParser::callbackTable;
    using VCalParser::parsedDateHadNoTime;
    using VCalParser::parsedDateTimeIs240000;
    using VCalParser::parseVCal;
    using VCalParser::parseCalEntity;
    using VCalParser::parseSimpleValue;
    using VCalParser::parseAlarmValue;
    using VCalParser::parseAlarmParts;
    using VCalParser::postParsing;
    using VCalParser::parseClbSUMMARYWithParameters;
    using VCalParser::parseClbDESCRIPTIONWithParameters;
    using VCalParser::parseClbLOCATIONWithParameters;
    using VCalParser::parseClbURLWithParameters;
    using VCalParser::parseClbSTATUSWithParameters;
    using VCalParser::parseClbCLASSWithParameters;
    using VCalParser::parseClbPRIORITYWithParameters;
    using VCalParser::parseClbDTSTARTWithParameters;
    using VCalParser::parseClbDTENDWithParameters;
    using VCalParser::parseClbDUEWithParameters;
    using VCalParser::parseClbCOMPLETEDWithParameters;
    using VCalParser::parseClbEXDATEWithParameters;
    using VCalParser::parseClbRRULEWithParameters;
    using VCalParser::parseClbAALARMWithParameters;
    using VCalParser::parseClbDALARMWithParameters;
    using VCalParser::parseClbMALARMWithParameters;
    using VCalParser::parseClbTZWithParameters;
    using VCalParser::parseClbDAYLIGHTWithParameters;
    using VCalParser::parseClbEXRULEWithParameters;
    using VCalParser::parseClbRDATEWithParameters;
    using VCalParser::parseClbVERSIONWithParameters;
    using VCalParser::parseClbPRODIDWithParameters;
    using VCalParser::mapTLStatusFromStatus;
    using VCalParser::mapTLClassFromClass;
    using VCalParser::mapTLPriorityFromPriority;
    using VCalParser::mapStatusFromTLStatus;
    using VCalParser::mapClassFromTLClass;
    using VCalParser::mapPriorityFromTLPriority;
    using VCalParser::getTresselAlarmTriggerKeyForType;
    using VCalParser::getTresselAlarmIntervalKeyForType;
    using VCalParser::parseDate;
    using VCalParser::parseAllDayDate;
    using VCalParser::computeFixedTimeZoneForDate;
    using VCalParser::genDate;
    using VCalParser::getDTSTARTTimeFormatForAllDayFormat;
    using VCalParser::getDTENDTimeFormatForAllDayFormat;
    using VCalParser::parseTimeZone;
    using VCalParser::genTZValueForOffset;
    using VCalParser::parseDaylight;
    using VCalParser::supportsTZForCurrentVCal;
    using VCalParser::genTZForRefDate;
    using VCalParser::genDAYLIGHTForRefDate;
    using VCalParser::parseDuration;
    using VCalParser::genDuration;
    using VCalParser::getDurationArrayFromNumber;
    using VCalParser::getDurationNumberFromArray;
    using VCalParser::parseInt;
    using VCalParser::genInt;
    using VCalParser::parseRRule;
    using VCalParser::parseRRulePart;
    using VCalParser::getRecurrenceForFrequency;
    using VCalParser::genClbRRULEList;
    using VCalParser::genRRULEWithFrequency;
    using VCalParser::deviceHandleRule;
    using VCalParser::isBirthdayEvent;
    using VCalParser::preGeneration;
    using VCalParser::genVCal;
    using VCalParser::genCalProps;
    using VCalParser::genCalEntity;
    using VCalParser::genClbDTSTART;
    using VCalParser::genClbDTEND;
    using VCalParser::genClbCOMPLETED;
    using VCalParser::genClbDUE;
    using VCalParser::genClbCLASS;
    using VCalParser::genClbSTATUS;
    using VCalParser::genClbPRIORITY;
    using VCalParser::genClbAALARMList;
    using VCalParser::genClbDALARMList;
    using VCalParser::genClbMALARMList;
    using VCalParser::genClbEXDATEList;
    using VCalParser::genClbSUMMARY;
    using VCalParser::genClbDESCRIPTION;
    using VCalParser::genClbLOCATION;
    using VCalParser::genClbURL;
    using VCalParser::genAlarmType;
    using VCalParser::genVCalRawItems;
    using VCalParser::changeRawItems;
    using VCalParser::setUp;
    using VCalParser::registerVCalContextKeys;
    using VCalParser::valueText;
    using VCalParser::phoneZone;
    using VCalParser::keyFor;
    using VCalParser::genDateProp;
    using VCalParser::genTextProp;
    using VCalParser::rawCategoryValues;
    using VCalParser::localZoneFor;
};

}  // namespace formats
