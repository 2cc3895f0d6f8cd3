// The account and cloud-scene panel. This place holder renders nothing; the
// panel itself comes with the cloud functions. It is mounted into its slot
// of the top bar with the `cloudbridge` web-channel object (null without
// one) and the page's options:
//   t(key, values)      text of the current language
//   getDoc()            the scene document as it stands
//   hasContent()        whether replacing the scene needs a question
//   toast(msg)          shows a toast message
// and returns an object whose optional methods cloudOpen(), cloudSave() and
// cloudAccount() the window's Cloud menu reaches through the page's file
// menu hook, and onLocale() called after a language switch.
export function mountCloudPanel(container, cloudbridge, options) { // eslint-disable-line no-unused-vars
  return {};
}
