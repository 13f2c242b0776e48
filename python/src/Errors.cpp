// The library's exceptions as those of aerotile._errors: a ServiceError becomes the class of its
// kind, invalid arguments become InvalidArgument (also a ValueError), other failures Error.
#include <aerotile/Mosaic.h>
#include <aerotile/ServiceError.h>

#include <exception>
#include <stdexcept>
#include <string>

#include "Bindings.h"

namespace aerotile::python {

namespace {

using kelvane::aerotile::ServiceErrorKind;

// Gives the attribute name that ErrorClass looks up in aerotile._errors, so each string must match
// a class there. The switch has no default, which lets a compiler warn when a new kind has no
// case; a value without one falls through to the general "ServiceError".
const char* ClassOfKind(ServiceErrorKind kind) {
  switch (kind) {
    case ServiceErrorKind::CannotConnect:
      return "CannotConnect";
    case ServiceErrorKind::KeyRefused:
      return "KeyRefused";
    case ServiceErrorKind::Throttled:
      return "Throttled";
    case ServiceErrorKind::BadRequest:
      return "BadRequest";
    case ServiceErrorKind::NotFound:
      return "NotFound";
    case ServiceErrorKind::ServiceFailure:
      return "ServiceFailure";
    case ServiceErrorKind::UnreadableAnswer:
      return "UnreadableAnswer";
    case ServiceErrorKind::NoImagery:
      return "NoImagery";
    case ServiceErrorKind::OutOfRange:
      return "OutOfRange";
    case ServiceErrorKind::CannotStore:
      return "CannotStore";
    case ServiceErrorKind::NotOffered:
      return "NotOffered";
  }
  return "ServiceError";
}

py::object ErrorClass(const char* name) {
  return py::module_::import("aerotile._errors").attr(name);
}

// Sets Python's error indicator and returns, without a C++ throw: that is how a pybind11
// translator reports that it has dealt with an exception. The GIL must be held.
void Raise(const py::object& type, const py::object& instance) {
  PyErr_SetObject(type.ptr(), instance.ptr());
}

void Raise(const char* name, const std::string& message) {
  const py::object type = ErrorClass(name);
  Raise(type, type(message));
}

// Builds the Python exception with the service's answer as keyword arguments, so a script can read
// the status or the wait without parsing the message. A negative retryAfterSeconds means that no
// wait is known and becomes None: -1.0 gives None, while 0.0 stays 0.0.
void RaiseServiceError(const kelvane::aerotile::ServiceError& error) {
  const kelvane::aerotile::ServiceAnswer& answer = error.Answer();
  py::list details;
  for (const std::wstring& detail : answer.errorDetails) {
    details.append(detail);
  }
  const py::object type = ErrorClass(ClassOfKind(error.Kind()));
  Raise(type,
        type(error.Describe(), py::arg("kind") = kelvane::aerotile::ToString(error.Kind()),
             py::arg("status") = answer.status,
             py::arg("authentication_result_code") = answer.authenticationResultCode,
             py::arg("status_description") = answer.statusDescription,
             py::arg("error_details") = details, py::arg("reason") = answer.reason,
             py::arg("retry_after") = answer.retryAfterSeconds < 0.0
                                          ? py::object(py::none())
                                          : py::object(py::float_(answer.retryAfterSeconds))));
}

const char* ClassOfKind(kelvane::aerotile::MosaicErrorKind kind) {
  using kelvane::aerotile::MosaicErrorKind;
  switch (kind) {
    case MosaicErrorKind::BadRequest:
      return "InvalidMosaic";
    case MosaicErrorKind::TooManyTiles:
      return "TooManyTiles";
    case MosaicErrorKind::MissingTiles:
      return "MissingTiles";
    case MosaicErrorKind::Cancelled:
      return "Cancelled";
    case MosaicErrorKind::WriteFailed:
      return "WriteFailed";
  }
  return "MosaicError";
}

// The tile counts travel with the exception, since a failed mosaic returns no object from which a
// script could read them.
void RaiseMosaicError(const kelvane::aerotile::MosaicError& error) {
  const kelvane::aerotile::MosaicCounts& counts = error.Counts();
  const py::object type = ErrorClass(ClassOfKind(error.Kind()));
  Raise(type, type(error.what(), py::arg("fetched_tiles") = counts.fetchedTiles,
                   py::arg("missing_tiles") = counts.missingTiles,
                   py::arg("no_imagery_tiles") = counts.noImageryTiles));
}

// What the library throws for a failed request or download when it names no cause.
bool IsServiceFailure(const std::runtime_error& error) {
  // The whole text has to match: a message that merely begins with one of these names is an
  // ordinary runtime_error and becomes Error.
  const std::string what = error.what();
  return what == "SendRestRequest" || what == "kelvane::aerotile::TileClient::DownloadTile";
}

}  // namespace

void BindErrors(py::module_&) {
  // An exception that matches no handler here leaves the lambda, and pybind11 then offers it to
  // the next translator.
  py::register_exception_translator([](std::exception_ptr pointer) {
    try {
      if (pointer) {
        std::rethrow_exception(pointer);
      }
    } catch (const py::builtin_exception&) {
      // py::builtin_exception derives from std::runtime_error, so this handler has to stand before
      // that one; otherwise a py::value_error or py::index_error would reach Python as Error.
      throw;  // pybind11's own, for its own translator
    } catch (const py::error_already_set&) {
      // This one already carries a Python exception, such as the one RequireKey raises or the one
      // Run::Call throws for a cancelled mosaic, so it has to pass unchanged.
      throw;
    } catch (const kelvane::aerotile::ServiceError& error) {
      RaiseServiceError(error);
    } catch (const kelvane::aerotile::MosaicError& error) {
      RaiseMosaicError(error);
    } catch (const std::invalid_argument& error) {
      Raise("InvalidArgument", error.what());
    } catch (const std::out_of_range& error) {
      Raise("InvalidArgument", error.what());
    } catch (const std::logic_error& error) {
      // Both classes above derive from std::logic_error, so this takes what is left of that
      // family, such as std::domain_error or std::length_error.
      Raise("InvalidArgument", error.what());
    } catch (const std::runtime_error& error) {
      if (IsServiceFailure(error)) {
        Raise("ServiceError", std::string("the service request failed (") + error.what() + ")");
      } else {
        Raise("Error", error.what());
      }
    }
  });
}

}  // namespace aerotile::python
