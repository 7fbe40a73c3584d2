// A configuration and fresh record indexes for the record tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cm/records/RecordServices.h"
#include "cm/records/SchedulerKindSupport.h"
#include "zvapi/config/ConfigTestSupport.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/model/job/JobSpecs.h"

namespace recordtest {

// Puts a configuration in force; fails the test on errors.
inline void load_config(const std::string& config, const std::string& admin) {
    ASSERT_TRUE(configtest::load_text(config, admin));
}

// Every test gets indexes of its own, installed for its length.
class RecordsTest : public ::testing::Test {
protected:
    void SetUp() override {
        register_job_model();
        indexes_ = std::make_unique<RecordIndexes>();
        install_record_services(indexes_.get());
        kind_ = std::make_unique<kindtest::ScopedSchedulerKind>(SCHEDULER_BACKFILL);
    }
    void TearDown() override {
        kind_.reset();
        install_record_services(nullptr);
        indexes_.reset();
    }
    RecordIndexes& indexes() { return *indexes_; }

    // The running scheduler's kind (backfill unless a test says).
    void scheduler_kind(int k) { kind_->set_kind(k); }

private:
    std::unique_ptr<RecordIndexes> indexes_;
    std::unique_ptr<kindtest::ScopedSchedulerKind> kind_;
};

}  // namespace recordtest
