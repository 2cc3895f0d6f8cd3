/*
 * Looks up the control server's messages in Chinese and English by language and key. One
 * MessageTable is built from a constant array during static initialisation; message_text reads
 * through that table, while is_known_language asks the MessageTable class and needs no table
 * object. The lookups take no values for the placeholders in braces, so filling them is a separate
 * step for the code that prints or sends the text.
 */
#include "server/server_messages.h"

namespace quorvel::server {

namespace {

// An entry is the key, the Chinese text and the English text, in this order. Both texts of an
// entry use the same placeholder names, so one set of named values fits either language: with
// angle = 45, action_servo_gripper reads "Action: Servo gripper angle: 45" in English. Rename a
// placeholder in both texts and in the code that supplies it. Adjacent string literals join with
// nothing between them, so a piece that ends inside a sentence must carry its own trailing space.
constexpr MessageEntry ENTRIES[] = {
    {"action_emergency_stop", "Action: 急停操作...", "Action: Emergency stop..."},
    {"action_angle_mode",
     "Action: 角度模式，目标角度: {angles}, 速度比例: {speed_ratio}, 预计运动时间: {time} 秒",
     "Action: Angle mode, target angles: {angles}, speed ratio: {speed_ratio}, estimated time: {time} s"},
    {"action_move_xyz_rotation", "Action: 普通位姿模式，目标位置: {xyz_rotation}",
     "Action: Move to pose mode, target: {xyz_rotation}"},
    {"success_move_xyz_rotation", "Success: 普通位姿模式求解成功，角度解: {angles}, 预计运动时间: {time} 秒",
     "Success: Pose mode IK solved, angles: {angles}, estimated time: {time} s"},
    {"fail_move_xyz_rotation", "Fail: 普通位姿模式IK无解", "Fail: Pose mode IK no solution"},
    {"action_move_linear", "Action: 直线位姿模式，目标位置: {params}",
     "Action: Linear pose mode, target: {params}"},
    {"action_move_linear_time", "Action: 直线位姿模式，预计运动时间: {time} 秒",
     "Action: Linear mode estimated time: {time} s"},
    {"fail_move_linear", "Action: 直线位姿模式无解，目标位置: {position}, 目标姿态: {orientation}",
     "Action: Linear mode no solution, position: {position}, orientation: {orientation}"},
    {"action_gripper_on", "Action: 负压吸盘抓取...", "Action: Gripper on..."},
    {"action_gripper_off", "Action: 负压吸盘释放...", "Action: Gripper off..."},
    {"action_servo_gripper", "Action: 舵机夹爪角度: {angle}", "Action: Servo gripper angle: {angle}"},
    {"action_robodk_removed", "Action: Robodk模拟已移除，本次调用不做任何事",
     "Action: RoboDK simulation has been removed; this call does nothing"},
    {"action_free_mode", "Action: 电机自由模式: {params}", "Action: Motor free mode: {params}"},
    {"action_get_T", "Action: 获取机械臂当前位姿齐次变换矩阵", "Action: Get current T matrix"},
    {"action_get_pose", "Action: 获取位置+欧拉角, 旋转顺序: {rotation_order}",
     "Action: Get position+Euler angles, order: {rotation_order}"},
    {"action_get_pose_result", "Action: 获取位置+欧拉角, 旋转顺序: {rotation_order}, 结果: {result}",
     "Action: Get pose result, order: {rotation_order}, result: {result}"},
    {"unknown_command", "未知命令", "Unknown command"},
    {"error_processing_command", "处理命令 {action} 时发生错误: {error}",
     "Error processing command {action}: {error}"},
    {"client_error", "客户端处理错误: {error}", "Client handling error: {error}"},
    {"client_connected", "接收到来自 {addr} 的控制指令", "Received control command from {addr}"},
    {"error_accepting_connections", "接受连接时发生错误: {error}", "Error accepting connection: {error}"},
    {"server_already_running", "服务器已在运行中", "Server is already running"},
    {"restored_angles", "恢复的电机角度: {angles}", "Restored motor angles: {angles}"},
    {"homing", "执行电机回零校准", "Performing homing calibration"},
    {"home_success", "所有电机回零成功！", "All motors homed successfully!"},
    {"home_failure", "回零过程中存在异常！请检查硬件", "Homing encountered an error! Please check hardware"},
    {"vertical_mode", "回到垂直模式", "Back to vertical pose"},
    {"can_device_init_failed", "CAN设备初始化失败", "the CAN device could not be initialised"},
    {"resume_read_failed", "恢复失败：无法读取电机角度", "resume failed: the motor angles could not be read"},
    {"resume_arm_moving", "恢复失败：机械臂仍在运动（{seconds} 秒内角度读数未稳定），请等机械臂停稳后再启动",
     "Resume failed: the arm is still moving (its angles did not settle within {seconds} s); start again "
     "once "
     "it stands still"},
    {"angles_unread", "无法读取电机角度", "the motor angles could not be read"},
    {"server_started_listening", "服务器启动在 {host}:{port}, 等待客户端连接...",
     "Server started at {host}:{port}, waiting for client connections..."},
    {"server_closing", "正在关闭服务器...", "Closing server..."},
    {"server_waiting_starts", "等待已计划的电机启动命令发出（最多 {seconds} 秒）后再关闭CAN通道...",
     "Waiting for the planned motor starts to go out (at most {seconds} s) before closing the CAN "
     "channel..."},
    {"error_closing_socket", "关闭套接字时出错: {error}", "Error closing socket: {error}"},
    {"error_closing_can", "关闭CAN设备时出错: {error}", "Error closing CAN device: {error}"},
    {"server_resources_released", "服务器资源已完全释放", "Server resources fully released"},
    {"error_cleanup_resources", "清理资源时出错: {error}", "Error cleaning up resources: {error}"},
    {"test_points_start_group", "开始测试第 {index} 组点位", "Starting test group {index} points"},
    {"action_test_points", "Action: 测试点位 {degrees}, 预计运动时间: {time} 秒",
     "Action: Test points {degrees}, estimated time: {time} s"},
    {"test_points_emergency_stop", "紧急停止激活，测试运动停止",
     "Emergency stop active, test points stopped"},
    {"resume_not_homed",
     "恢复失败：关节 {joints} "
     "的驱动器未报告已回零，读到的角度不可信。请取消勾选“恢复模式”后重新启动（会先回零）",
     "Resume failed: the drivers of joints {joints} do not report homed, so their angles mean nothing. "
     "Untick Resume and start again (the arm homes first)"},
    {"start_emergency_stopped", "紧急停止中断了启动：回零已结束，不再发送运动命令，服务器未启动",
     "The emergency stop ended the start: homing is over, no further move is sent and the server did not "
     "start"},
};

}  // namespace

// ENTRIES is constexpr and so is ready before this initialiser runs. The reference itself is set
// up at run time, and the order of such set-up between source files is not fixed: a static
// initialiser elsewhere must not look up a message.
const MessageTable& translations = *new MessageTable(ENTRIES);

// The result is a view and owns nothing. For an unknown key it shows the key, so a caller that
// built the key in a temporary string should copy the result before that string goes away. A
// misspelt key therefore appears as itself in the output instead of raising an error.
std::string_view message_text(std::string_view lang, std::string_view key) {
  return translations.text(lang, key);
}

// The answer depends on the language code alone, not on which keys have entries: "en" is known,
// "fr" is not.
bool is_known_language(std::string_view lang) { return MessageTable::has_language(lang); }

}  // namespace quorvel::server
