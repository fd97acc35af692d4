#pragma once
// Algorithms: configurable objects the host creates on a data list, runs and takes output from.
#include <tessvane/core/Configurable.h>
#include <tessvane/core/Data.h>
#include <tessvane/core/Signal.h>

#include <string>

namespace Tessvane {

class Progress;

class Algorithm : public Configurable {
 public:
  /// Where the algorithm came from: its factory id, display name and the data it was made on.
  struct FactoryInfo {
    FactoryInfo() = default;
    FactoryInfo(std::string id, std::string displayName, DataList data);
    std::string id;
    std::string displayName;
    DataList data;
  };

  /// Status before the first compute().
  static constexpr int NotComputed = -1;

  Algorithm() = default;
  ~Algorithm() override;

  virtual void compute() = 0;
  /// Hands the results to the caller; empty by default.
  virtual OwningDataList takeOutput();
  /// Sink for progress tasks of compute(); may be null. Not owned.
  virtual void setProgress(Progress* progress);
  /// 0 after a successful compute(); NotComputed before the first one.
  virtual int status() const;
  /// Whether the algorithm may outlive the data it was made on; false by default.
  virtual bool survivesDataDeletion() const;

  void setFactoryInfo(FactoryInfo info) { m_factoryInfo = std::move(info); }
  const FactoryInfo& factoryInfo() const { return m_factoryInfo; }
  Progress* progress() const { return m_progress; }

  /// Emitted by subclasses when a computation has finished.
  SignalImpl<false> computedSignal;

 protected:
  int m_status = NotComputed;
  Progress* m_progress = nullptr;

 private:
  FactoryInfo m_factoryInfo;
};

/// Algorithms that read or write files; they take some settings from the host's global settings.
class IoAlgorithm : public Algorithm {
 public:
  /// Nothing to take in this host.
  virtual void configureFromGlobalSettings();
};

}  // namespace Tessvane
