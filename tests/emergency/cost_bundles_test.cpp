#include "emergency/cost_bundles.h"

#include <gtest/gtest.h>

namespace calvadi::emergency {
namespace {

using json::Json;

const std::string DISCLAIMER = " — medians from this hospital's published price list, not a quote";

Json hospital(Json drg_prices, Json cpt_prices = nullptr) {
    Json record = {{"memory_id", "h1"}, {"kind", "hospital"}, {"name", "General"}};
    if (!drg_prices.is_null()) record["drg_prices"] = std::move(drg_prices);
    if (!cpt_prices.is_null()) record["cpt_prices"] = std::move(cpt_prices);
    return record;
}

const Json STROKE_PRICES = {
    {"064", {{"cash", 20000}, {"neg", 15000}, {"payers", {{"Aetna", 16000}}}}},
    {"065", {{"cash", 30000}, {"neg", 15000}}}};

TEST(CostBundle, MatchesTheFirstBundleFoundInLowerCasedText) {
    const std::pair<std::string, std::optional<std::string_view>> cases[] = {
        {"what does a heart attack cost", "heart_attack"},
        {"Chest pain, which hospital?", "er_visit"},
        {"trauma center", std::nullopt},
        {"heat stroke", "stroke"},
        {"STROKE", "stroke"},
        {"cardiac arrest after a stroke", "stroke"},  // table order, not text order
        {"COPD flare", "copd"},
        {"copdx", std::nullopt},
        {"er cost near me", "er_visit"},
        {"what will her cost be", std::nullopt},  // "er" only as a word
        {"gastrointestinal hemorrhage", "gi_bleed"},
        {"UTI", "kidney_uti"},
        {"utility bill", std::nullopt},
        {"knee replacement", "joint_replacement"},
        {"delivering a baby", "childbirth"},
        {"", std::nullopt},
    };
    for (const auto& [text, key] : cases) EXPECT_EQ(match(text), key) << text;
}

TEST(CostBundle, StrokeEstimateShowsTheSeverityRangeAndItems) {
    const std::optional<Json> cost = estimate(hospital(STROKE_PRICES), "stroke");
    ASSERT_TRUE(cost);
    EXPECT_EQ(cost->at("display").get<std::string>(),
              "Stroke inpatient stay: inpatient stay $20,000–$30,000 cash (2 severity level(s)); "
              "inpatient stay $15,000 negotiated — medians from this hospital's published price "
              "list, not a quote");
    const Json expected = {
        {"bundle", "stroke"},
        {"label", "Stroke inpatient stay"},
        {"items",
         {{{"code", "064"},
           {"type", "drg"},
           {"cash", 20000},
           {"neg", 15000},
           {"payers", {{"Aetna", 16000}}}},
          {{"code", "065"}, {"type", "drg"}, {"cash", 30000}, {"neg", 15000}}}},
        {"display", cost->at("display")},
    };
    EXPECT_EQ(*cost, expected);  // ordered: key order is compared too
}

TEST(CostBundle, EstimateParts) {
    const struct {
        std::string name;
        Json record;
        std::string bundle;
        std::optional<std::string> parts;  // the display between the label and the disclaimer
    } cases[] = {
        {"a priced stay hides the procedure",
         hospital({{"419", {{"cash", 9000}, {"neg", 7000}}}},
                  {{"47562", {{"cash", 4000}, {"neg", 3500}}}}),
         "gallbladder", "inpatient stay $9,000 cash; inpatient stay $7,000 negotiated"},
        {"the procedure gives a value the stay lacks",
         hospital({{"417", {{"cash", 9000}}}, {"418", {{"cash", 12000.5}}}},
                  {{"47562", {{"cash", 4000}, {"neg", 3500}}}}),
         "gallbladder",
         "inpatient stay $9,000–$12,000 cash (2 severity level(s)); procedure $3,500 negotiated"},
        {"procedure only", hospital(nullptr, {{"47562", {{"cash", 4000}, {"neg", 3500}}}}),
         "gallbladder", "procedure $4,000 cash; procedure $3,500 negotiated"},
        {"one severity level has no count", hospital({{"066", {{"cash", 20000}, {"neg", 0}}}}),
         "stroke", "inpatient stay $20,000 cash"},
        {"equal values show one amount",
         hospital({{"064", {{"cash", 20000}}}, {"066", {{"cash", 20000}}}}), "stroke",
         "inpatient stay $20,000 cash (2 severity level(s))"},
        {"zero or missing cash is no price",
         hospital({{"064", {{"cash", 0}, {"neg", 15000}}}, {"065", {{"neg", 14000}}}}), "stroke",
         "inpatient stay $14,000–$15,000 negotiated"},
        {"a slot with neither value", hospital({{"064", {{"cash", 0}, {"payers", {{"A", 1}}}}}}),
         "stroke", std::nullopt},
        {"non-numbers are no price",
         hospital({{"064", {{"cash", "20000"}, {"neg", nullptr}}}, {"065", 30000}}), "stroke",
         std::nullopt},
        {"codes of other bundles", hospital({{"280", {{"cash", 50000}}}}), "stroke", std::nullopt},
        {"price list that is not an object", hospital(Json::array({1, 2})), "stroke", std::nullopt},
        {"unknown bundle", hospital(STROKE_PRICES), "trauma", std::nullopt},
        {"record that is not an object", Json::array(), "stroke", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::optional<Json> cost = estimate(c.record, c.bundle);
        ASSERT_EQ(cost.has_value(), c.parts.has_value()) << c.name;
        if (!cost) continue;
        const std::string display = cost->at("display").get<std::string>();
        const std::string label = cost->at("label").get<std::string>() + ": ";
        EXPECT_EQ(display, label + *c.parts + DISCLAIMER) << c.name;
    }
}

TEST(CostBundle, ItemsListStaySlotsThenProcedureSlotsAndKeepTheSlotsOwnValues) {
    const Json record =
        hospital({{"418", {{"type", "inpatient"}, {"cash", 100}}}, {"417", Json::object()}},
                 {{"47562", {{"code", "LAP-CHOLE"}, {"neg", 50}}}});
    const std::optional<Json> cost = estimate(record, "gallbladder");
    ASSERT_TRUE(cost);
    const Json expected = {{{"code", "417"}, {"type", "drg"}},
                           {{"code", "418"}, {"type", "inpatient"}, {"cash", 100}},
                           {{"code", "LAP-CHOLE"}, {"type", "cpt"}, {"neg", 50}}};
    EXPECT_EQ(cost->at("items"), expected);
}

TEST(CostBundle, MoneyIsWholeDollarsTiesToEvenWithCommas) {
    const std::pair<double, std::string> cases[] = {
        {0.5, "$0"},
        {1.5, "$2"},
        {2.5, "$2"},
        {3.5, "$4"},
        {999.5, "$1,000"},
        {12345.5, "$12,346"},
        {100, "$100"},
        {1000, "$1,000"},
        {999999.4, "$999,999"},
        {1234567.5, "$1,234,568"},
        {-1234.5, "-$1,234"},
    };
    for (const auto& [amount, text] : cases) EXPECT_EQ(money_text(amount), text) << amount;
}

TEST(CostBundle, AttachPricesOnlyHospitals) {
    const Json priced = hospital(STROKE_PRICES);
    Json shelter = priced;
    shelter["kind"] = "shelter";
    const Json unpriced = hospital(nullptr);
    const std::vector<Json> original = {priced, shelter, unpriced, Json("text")};

    std::vector<Json> results = original;
    EXPECT_EQ(attach(results, "Stroke hospital near Duluth"), "stroke");
    ASSERT_EQ(results.size(), original.size());
    EXPECT_EQ(results[0].at("cost_estimate"), *estimate(priced, "stroke"));
    for (std::size_t i = 1; i < results.size(); ++i) EXPECT_EQ(results[i], original[i]) << i;

    // A matched bundle is reported even when nothing was priced; no match changes nothing.
    std::vector<Json> unpriced_only = {unpriced};
    EXPECT_EQ(attach(unpriced_only, "stroke"), "stroke");
    EXPECT_EQ(unpriced_only[0], unpriced);
    results = original;
    EXPECT_EQ(attach(results, "trauma"), std::nullopt);
    EXPECT_EQ(results, original);
}

}  // namespace
}  // namespace calvadi::emergency
