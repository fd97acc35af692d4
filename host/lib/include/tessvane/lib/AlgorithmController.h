#pragma once
// Controllers: the user-interface side of an algorithm, and the factories that make them.
#include <tessvane/core/Data.h>

#include <QString>

#include <memory>
#include <string>
#include <vector>

namespace Tessvane {

class Algorithm;

class AlgorithmController {
 public:
  explicit AlgorithmController(Algorithm* algorithm);
  virtual ~AlgorithmController();
  Algorithm* algorithm() const { return m_algorithm; }

 private:
  Algorithm* m_algorithm;  // not owned
};

/// The host's generic controller: shows the algorithm's parameters under a title.
class DefaultAlgorithmController : public AlgorithmController {
 public:
  DefaultAlgorithmController(Algorithm* algorithm, const QString& title, bool showParameters, bool showCompute);
  const QString& title() const { return m_title; }
  bool showParameters() const { return m_showParameters; }
  bool showCompute() const { return m_showCompute; }

 private:
  QString m_title;
  bool m_showParameters;
  bool m_showCompute;
};

class AlgorithmControllerFactory {
 public:
  explicit AlgorithmControllerFactory(std::string name);
  virtual ~AlgorithmControllerFactory();
  AlgorithmControllerFactory(const AlgorithmControllerFactory&) = delete;
  AlgorithmControllerFactory& operator=(const AlgorithmControllerFactory&) = delete;

  /// Controller for algorithm, owned by the caller; null when this factory has none for it.
  virtual std::unique_ptr<AlgorithmController> create(Algorithm* algorithm) const;
  /// Names of the data controllers this factory offers for data; none by default.
  virtual std::vector<std::string> compatibleDataControllers(const DataList& data) const;

  const std::string& name() const { return m_name; }

 private:
  std::string m_name;
};

}  // namespace Tessvane
