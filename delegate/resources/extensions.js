// The page script interface of the container: the UiContainer object and the native functions beneath it.
// Every call returns at once: true when the request went to the container, false when it could not be sent,
// undefined when the arguments were refused. Outcomes arrive later through the callbacks.

// makeSubscribeRequest(strMessageName, callback, sessionFiltering, successCallback, errorCallback)
//   callback(text) runs for every delivered message; successCallback(subscriptionID) once subscribed;
//   errorCallback(statusCode) when the bus refused.
native function makeSubscribeRequest();
// makeUnsubscribeRequest(subscriptionID, successCallback, errorCallback)
native function makeUnsubscribeRequest();
// makePublishMessageRequest(strMessageName, strUserData, successCallback, errorCallback)
native function makePublishMessageRequest();
// makePublishRequestRequest(strMessageName, strUserData, timeoutMs, successCallback, errorCallback)
//   successCallback(replyText); errorCallback(status): 2 when no reply came in time.
native function makePublishRequestRequest();
// makeResourceManagerGetStringRequest(strStringKey, successCallback, errorCallback)
//   successCallback(value) when a package holds the key, errorCallback() otherwise.
native function makeResourceManagerGetStringRequest();
// makeResourceManagerGetLinkRequest(strLinkKey, successCallback, errorCallback)
//   successCallback(jsonText) with name, url and events; errorCallback() when there is no such link.
native function makeResourceManagerGetLinkRequest();
// makeGetWindowIDRequest(successCallback, errorCallback)
native function makeGetWindowIDRequest();
// etwLog(strLogLevel, strLogMessage): LOGCRITICAL, LOGERROR, LOGWARNING, LOGINFORMATION, LOGALWAYS, LOGDEBUG.
native function etwLog();
// criticalErrorExit(strErrorMessage, strDialogTitle): shows the message and closes the window.
native function criticalErrorExit();

var UiContainer = (function() {
  return {
    publish: function(strMessageName, strUserData, successCallback, errorCallback) {
      return makePublishMessageRequest(strMessageName, strUserData, successCallback, errorCallback);
    },
    request: function(strMessageName, strUserData, timeoutMs, successCallback, errorCallback) {
      return makePublishRequestRequest(strMessageName, strUserData, timeoutMs, successCallback, errorCallback);
    },
    subscribe: function(strMessageName, callback, successCallback, errorCallback) {
      return makeSubscribeRequest(strMessageName, callback, false, successCallback, errorCallback);
    },
    // Receives only messages from the user's own session.
    subscribeSession: function(strMessageName, callback, successCallback, errorCallback) {
      return makeSubscribeRequest(strMessageName, callback, true, successCallback, errorCallback);
    },
    unsubscribe: function(subscriptionId, successCallback, errorCallback) {
      return makeUnsubscribeRequest(subscriptionId, successCallback, errorCallback);
    },
    getWindowId: function(successCallback, errorCallback) {
      return makeGetWindowIDRequest(successCallback, errorCallback);
    },
    etwLog: function(strLogLevel, strLogMessage) {
      return etwLog(strLogLevel, strLogMessage);
    },
    criticalErrorExit: function(strErrorMessage, strDialogTitle) {
      return criticalErrorExit(strErrorMessage, strDialogTitle);
    }
  };
})();
